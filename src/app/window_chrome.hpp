// The application's windows draw their own title bar and frame; the native ones go.
#pragma once

#include <string>

namespace halcyra::app {

class App;

void apply_window_chrome(App& app, const std::string& label);
void apply_window_chrome_to_all(App& app);

}  // namespace halcyra::app
