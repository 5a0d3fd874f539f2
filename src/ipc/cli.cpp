#include "ipc/cli.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/external_open.hpp"
#include "app/log.hpp"
#include "app/setup.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "ipc/bridge.hpp"
#include "ipc/invoke.hpp"
#include "ipc/register.hpp"
#include "platform/deep_link.hpp"
#include "platform/single_instance.hpp"

namespace halcyra::ipc {

namespace {

constexpr const char* kUsage =
    "usage: ferrowind [--data-dir DIR] [FILES...]\n"
    "       ferrowind serve [--data-dir DIR] [--port N]\n"
    "       ferrowind invoke NAME [JSON] [--data-dir DIR] [--window LABEL]\n"
    "       ferrowind commands [--unbound]\n";

struct Options {
  std::string mode = "desktop";
  std::optional<std::string> data_dir;
  int port = 0;
  bool unbound_only = false;
  std::string window_label = "main";
  std::vector<std::string> positional;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  int i = 1;
  if (argc > 1) {
    std::string first = argv[1];
    if (first == "serve" || first == "invoke" || first == "commands") {
      o.mode = first;
      i = 2;
    }
  }
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--data-dir") {
      auto v = value();
      if (!v) return std::nullopt;
      o.data_dir = *v;
    } else if (arg.rfind("--data-dir=", 0) == 0) {
      o.data_dir = arg.substr(11);
    } else if (arg == "--port" && o.mode == "serve") {
      auto v = value();
      if (!v) return std::nullopt;
      o.port = std::atoi(v->c_str());
    } else if (arg == "--window" && o.mode == "invoke") {
      auto v = value();
      if (!v) return std::nullopt;
      o.window_label = *v;
    } else if (arg == "--unbound" && o.mode == "commands") {
      o.unbound_only = true;
    } else if ((arg == "--help" || arg == "-h") && o.mode != "desktop") {
      std::cout << kUsage;
      std::exit(0);
    } else {
      o.positional.push_back(arg);
    }
  }
  return o;
}

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::_Exit(app::kFatalExitCode);
}

int list_commands(const Options& options) {
  std::string out;
  for (const auto& entry : command_table().entries()) {
    bool bound = static_cast<bool>(entry.handler);
    if (options.unbound_only && bound) continue;
    out += entry.name;
    out += '\t';
    out += entry.mode == CommandMode::Sync ? "sync" : "async";
    out += '\t';
    out += bound ? "bound" : "unbound";
    out += '\n';
  }
  std::cout << out;
  return 0;
}

std::filesystem::path resolve_data_dir(const Options& options) {
  if (options.data_dir) return *options.data_dir;
  auto dir = app::default_data_dir(config::app_config().identifier);
  if (!dir) fatal("Failed to resolve app data dir: no home directory found");
  return *dir;
}

// The objects every command may borrow, managed before anything can ask for them.
void manage_state(app::App& app) {
  app.manage(std::make_shared<app::ExternalOpenState>());
}

int run_invoke(const Options& options) {
  if (options.positional.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& name = options.positional[0];
  Payload payload = Payload::from_json(json::Json::object());
  if (options.positional.size() > 1) {
    try {
      json::ParseOptions parse_options;
      parse_options.keep_duplicates = true;
      payload = Payload::from_json(json::parse(options.positional[1], parse_options));
    } catch (const json::ParseError& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
  }
  app::App app(resolve_data_dir(options));
  manage_state(app);
  app.events().subscribe([](const app::Event& e) {
    std::string line = "event " + e.name + " " + e.payload + "\n";
    std::cerr << line << std::flush;
  });
  app::SetupOptions setup;
  setup.steps = &startup_steps();
  setup.background_services = false;
  setup.register_deep_links = false;
  setup.truncate_log = false;
  try {
    app::run_setup_hook(app, setup);
  } catch (const app::FatalStartupError& e) {
    fatal(e.what());
  }
  Invoker invoker(app, command_table());
  Request request;
  request.command = name;
  request.payload = std::move(payload);
  request.window_label = options.window_label;
  Reply reply = invoker.invoke_and_wait(std::move(request));
  app.shutdown();
  app::log::uninstall_logger();
  if (reply.ok) {
    std::cout << reply.body << std::endl;
    return 0;
  }
  // The rejection value is a JSON string: print its text.
  try {
    json::Json text = json::parse(reply.body);
    std::cerr << (text.is_string() ? text.get<std::string>() : reply.body) << std::endl;
  } catch (...) {
    std::cerr << reply.body << std::endl;
  }
  return 1;
}

// Builds the application context (configuration, access table, embedded front end) on a
// thread of its own with an 8 MiB stack, as the start-up of the desktop application did; a
// failure there ends the process with code 101 before any window or log file exists.
void build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  static std::string failure;
  auto body = [](void*) -> void* {
    try {
      (void)config::app_context();
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown error";
    } catch (...) {
      failure = "unknown error";
    }
    return nullptr;
  };
  int created = pthread_create(&thread, &attributes, body, nullptr);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!failure.empty()) fatal("the generated context panicked during creation: " + failure);
}

int run_app(const Options& options) {
  // One folder written several ways (a trailing slash, "..") is still one instance.
  std::filesystem::path data_dir =
      std::filesystem::weakly_canonical(std::filesystem::absolute(resolve_data_dir(options)));
  const auto& config = config::app_config();
  std::string cwd = std::filesystem::current_path().string();
  std::vector<std::string> file_args = options.mode == "desktop" ? options.positional
                                                                 : std::vector<std::string>{};

  // A second start hands its arguments to the first and ends before touching the log or the
  // database.
  std::string instance_name =
      platform::SingleInstance::socket_name(config.identifier, data_dir);
  std::vector<std::string> forwarded{"ferrowind"};
  forwarded.insert(forwarded.end(), file_args.begin(), file_args.end());
  if (platform::SingleInstance::forward_to_running(instance_name, forwarded, cwd)) return 0;

  // Signals are taken by sigwait below, so every thread started from here on blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  app::App app(data_dir);
  platform::DeepLinks deep_links(config.deep_link_schemes, "halcyra-ferrowind");
  std::unique_ptr<platform::SingleInstance> instance;
  try {
    instance = std::make_unique<platform::SingleInstance>(
        instance_name, [&app, &deep_links](std::vector<std::string> args, std::string cwd) {
          app.runtime().loop().post([&app, &deep_links, args = std::move(args), cwd] {
            std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
            auto urls = deep_links.urls_in(rest);
            if (!urls.empty()) app.emit("deep-link://new-url", json::Json(urls));
            std::vector<std::string> paths;
            for (const auto& arg : rest)
              if (auto path = app::path_from_argument(arg, cwd)) paths.push_back(*path);
            app::handle_external_open(app, paths);
          });
        });
  } catch (const std::exception& e) {
    fatal(std::string("single instance: ") + e.what());
  }
  manage_state(app);
  build_context_on_large_stack();

  for (const auto& window : config.windows)
    app.windows().create({.label = window.label, .url = window.url, .title = window.title});

  app::SetupOptions setup;
  setup.steps = &startup_steps();
  setup.args = file_args;
  setup.deep_links = &deep_links;
  try {
    app::run_setup_hook(app, setup);
  } catch (const app::FatalStartupError& e) {
    fatal(e.what());
  }

  Invoker invoker(app, command_table());
  BridgeOptions bridge_options;
  bridge_options.port = options.port;
  Bridge bridge(app, invoker, bridge_options);
  try {
    bridge.start();
    bridge.write_bridge_file(data_dir);
  } catch (const std::exception& e) {
    fatal(std::string("Failed to start the bridge: ") + e.what());
  }
  app::log::info("bridge listening on " + bridge.url());
  std::cout << "Halcyra back end " << config.version << "\n"
            << "bridge: " << bridge.url() << "\n"
            << "token: " << bridge.token() << "\n"
            << "data: " << data_dir.string() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  bridge.stop();
  instance.reset();
  app.shutdown();
  app::log::uninstall_logger();
  return 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
  // Every feature binds its commands and its start-up services before anything starts.
  (void)command_table();
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  if (options->mode == "commands") return list_commands(*options);
  if (options->mode == "invoke") return run_invoke(*options);
  return run_app(*options);
}

}  // namespace halcyra::ipc
