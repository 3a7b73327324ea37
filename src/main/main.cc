// Sweepio's entry: builds the application context on a start-up thread with an 8 MiB stack,
// then the application with the set-up hook and the command dispatcher, and runs the window
// loop on the main thread for good. Every start-up failure ends the process with code 101.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "android/quarnel_bridge.h"
#include "config/config.h"
#include "ios/mobrix_link.h"
#include "main/host_glue.h"
#include "support/os_error.h"

namespace {

constexpr size_t kStartupStack = 8 * 1024 * 1024;

struct StartupJob {
  std::optional<host::Context> context;
  bool panicked = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  pthread_setname_np(pthread_self(), "make-app-ctx");
  try {
    job->context.emplace(config::make_context(config::asset_table()));
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int main() {
  sweepio::tune_allocator();
  host::Builder builder;
  builder.setup(sweepio::setup);

  // Never destroyed: the process ends inside the window loop, and joining pools that may hold
  // a blocked phone job would keep it from ending.
  auto* runtime = new sweepio::Runtime(4);
  auto services = std::make_shared<sweepio::Services>();
  services->runtime = runtime;
  services->ios = sweepio::ios::make_mobrix_link();
  services->new_bridge = sweepio::android::make_quarnel_bridge;
  builder.invoke_handler(sweepio::make_dispatcher(services));

  StartupJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fail("unable to create thread with 8MiB stack: " + support::os_error_text(err));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context)
    fail("the generated application context panicked during creation");

  auto app = builder.build(std::move(*job.context));
  if (!app) fail("error while running Sweepio: " + app.error());
  app->run();
}
