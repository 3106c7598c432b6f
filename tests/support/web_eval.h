// Runs a script in a window's page and waits for its result, from the scenario's thread or
// from the main thread (which then runs the main loop until the page answers).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <glib.h>

#include "web/app.h"

namespace testsupport {

// The script's result as JSON text ("null" for undefined), or the error.
inline wv::Result<std::string> eval(const wv::Window& window, const std::string& script) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    wv::Result<std::string> result = std::unexpected(std::string("no answer"));
  };
  auto wait = std::make_shared<Wait>();
  window.evaluate_async(script, [wait](wv::Result<std::string> result) {
    std::lock_guard<std::mutex> g(wait->m);
    wait->result = std::move(result);
    wait->done = true;
    wait->cv.notify_all();
  });
  if (wv::on_main_thread()) {
    while (true) {
      {
        std::lock_guard<std::mutex> g(wait->m);
        if (wait->done) break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  } else {
    std::unique_lock<std::mutex> g(wait->m);
    wait->cv.wait(g, [&] { return wait->done; });
  }
  std::lock_guard<std::mutex> g(wait->m);
  return wait->result;
}

}  // namespace testsupport
