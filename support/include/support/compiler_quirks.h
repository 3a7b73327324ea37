// Compiler quirks the tree works around, each with why and when it can go.
#pragma once

// gcc 12 reports -Wmismatched-new-delete at the end of some asio coroutines: it sees the frame
// come from aligned_alloc inside asio's frame operator new and go back through the frame's own
// operator delete, not knowing that this one frees it with free(); the two are a pair. Wrap only
// a coroutine the warning names, so that any other stays seen. Drop once gcc no longer reports
// them.
#if defined(__GNUC__) && !defined(__clang__)
#define SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END _Pragma("GCC diagnostic pop")
#else
#define SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
#define SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END
#endif
