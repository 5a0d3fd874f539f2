#include "app/blocking.hpp"

namespace halcyra::app {

std::string failed_task_text(App& app, std::exception_ptr failure) {
  std::string message = "Box<dyn Any>";  // a failure that carries no text
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (is_out_of_memory(e)) return std::string(kOutOfMemoryText);
    message = e.what();
  } catch (...) {
  }
  return util::task_panicked_text(app.runtime().next_failed_task_number(), message);
}

}  // namespace halcyra::app
