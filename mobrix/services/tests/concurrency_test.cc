// Several service openings at once, as the application core's four icon workers and a listing
// run them: separate connections, one shared provider, the first TLS sessions of the process
// starting together. Also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "fake_iphone_process.h"
#include "mobrix/services/installation_proxy.h"
#include "mobrix/services/service.h"
#include "mobrix/services/springboardservices.h"

namespace mobrix {
namespace {

using testing::FakeIphone;

TEST(ServicesConcurrency, FourIconWorkersAndAListingRunSideBySide) {
  FakeIphone fake({"--apps", "40"});
  const UsbmuxdProvider provider = fake.provider();
  asio::thread_pool pool(4);

  auto worker = [&provider](int first) -> asio::awaitable<std::string> {
    auto client = co_await MobrixService::connect<SpringboardServicesClient>(provider);
    if (!client) co_return client.error().debug_text();
    for (int i = first; i < first + 10; ++i) {
      auto png = co_await client->get_icon_png_data("com.example.app" + std::to_string(i));
      if (!png) co_return png.error().debug_text();
      if (png->empty()) co_return "empty icon";
    }
    co_return "ok";
  };
  auto listing = [&provider]() -> asio::awaitable<std::string> {
    auto client = co_await MobrixService::connect<InstallationProxyClient>(provider);
    if (!client) co_return client.error().debug_text();
    auto apps = co_await client->browse();
    if (!apps) co_return apps.error().debug_text();
    co_return apps->size() == 42 ? "ok" : "wrong count " + std::to_string(apps->size());
  };

  std::vector<std::future<std::string>> results;
  for (int w = 0; w < 4; ++w)
    results.push_back(asio::co_spawn(pool, worker(w * 10), asio::use_future));
  results.push_back(asio::co_spawn(pool, listing(), asio::use_future));
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(testkit::long_wait(std::chrono::seconds(60))), std::future_status::ready)
        << "a worker hung";
    EXPECT_EQ(r.get(), "ok");
  }
  pool.join();
  // Every run had its own lockdown and service connections: 5 lockdown sessions, 5 services.
  EXPECT_EQ(fake.events("tls", "lockdown").size(), 5u);
}

}  // namespace
}  // namespace mobrix
