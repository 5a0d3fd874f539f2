#include "app/app.hpp"

namespace halcyra::app {

App::App(std::filesystem::path data_dir) : paths_(std::move(data_dir)) {}

App::~App() { shutdown(); }

void App::shutdown() { runtime_.shutdown(); }

}  // namespace halcyra::app
