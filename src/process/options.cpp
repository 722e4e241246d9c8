/*
 * Turns the command line into Options, or into the message and status the process should end with.
 * ParseCommandLine lets CLI11 write straight into the fields of one Options, converts the interval
 * afterwards and leaves the ending to its caller; ParseCommandLineOrExit adds the writing and the
 * exit. SetupRateLimiter later works from the same Options, so a size that is a valid integer but
 * no use to the limiter is refused there, not while parsing.
 */
#include "process/options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "logging/logger.h"

namespace zorvane::process {
namespace {

// Trailing slashes go first, or the last path element would come out empty: "/opt/bin/zorvane/"
// gives "zorvane". A path without a slash is returned whole.
std::string AppName(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr) return "zorvane";
  std::string path = argv[0];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shows a flag with its "no-" form as "--[no-]name"; other options as CLI11 does.
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    // CLI11 lists names declared with "!" in get_fnames. "--insecure,!--no-insecure" has the long
    // names "insecure" and "no-insecure" in that order, so the positive form must be declared
    // first for front() to give "--[no-]insecure".
    if (!opt->get_fnames().empty() && opt->get_lnames().size() == 2) {
      return "--[no-]" + opt->get_lnames().front();
    }
    return CLI::Formatter::make_option_name(opt, is_positional);
  }
};

}  // namespace

std::variant<Options, CommandLineExit> ParseCommandLine(int argc, const char* const* argv,
                                                        std::string_view version_line) {
  const std::string name = AppName(argc, argv);
  Options options;
  // Stays text until parsing is over. This value applies when the option is absent; default_str
  // below only feeds the help, so the two must agree.
  std::string interval_text = "1s";
  try {
    CLI::App app{"", name};
    app.formatter(std::make_shared<UsageFormatter>());
    app.set_help_flag("-h,--help", "Show context-sensitive help.");
    app.set_version_flag("--version", std::string(version_line), "Show application version.");
    app.add_option("-c,--config", options.config, "Configuration file")
        ->default_str(kDefaultConfigPath);
    app.add_option("-s,--scrape_uri", options.scrape_uri, "Scrape URI");
    app.add_flag("--insecure,!--no-insecure", options.insecure,
                 "Ignore server certificate if using https, Default: false.")
        ->option_text("(default: false)");
    app.add_option("--rate_limit_interval", interval_text, "rate limit interval")
        ->type_name("DURATION")
        ->default_str("1s")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              // CLI11 takes an empty string as accepted and other text as the problem, so a bad
              // duration surfaces as a ParseError.
              auto d = ParseDuration(text);
              return d.ok() ? std::string() : d.error().message();
            },
            ""));
    app.add_option("--rate_limit_size", options.rate_limit_size, "rate limit size")
        ->default_str("100");
    app.add_flag("--use_ratelimit,!--no-use_ratelimit", options.use_ratelimit, "use rate limit")
        ->option_text("(default: false)");
    app.add_option("--web.config.file", options.web_config_file,
                   "web configuration file (TLS, basic authentication)")
        ->type_name("PATH");

    std::vector<std::string> args;
    for (int i = argc - 1; i >= 1; --i) args.emplace_back(argv[i]);  // CLI11 wants them reversed
    try {
      // Help and version requests derive from ParseError too, so they must be caught ahead of it.
      // The inner try keeps app in scope for app.help().
      app.parse(args);
    } catch (const CLI::CallForHelp&) {
      return CommandLineExit{0, app.help()};
    } catch (const CLI::CallForVersion&) {
      return CommandLineExit{0, fmt::format("{}\n", version_line), true};
    } catch (const CLI::ParseError& e) {
      return CommandLineExit{1, fmt::format("{}: error: {}, try --help\n", name, e.what())};
    }
  } catch (const std::exception& e) {
    // Building the parser failed: a fault of ours, reported like a wrong command line.
    return CommandLineExit{1, fmt::format("{}: error: {}, try --help\n", name, e.what())};
  }
  auto interval = ParseDuration(interval_text);
  if (!interval.ok()) {
    return CommandLineExit{
        1, fmt::format("{}: error: {}, try --help\n", name, interval.error().message())};
  }
  options.rate_limit_interval = *interval;
  return options;
}

Options ParseCommandLineOrExit(int argc, const char* const* argv, std::string_view version_line) {
  auto parsed = ParseCommandLine(argc, argv, version_line);
  if (auto* done = std::get_if<CommandLineExit>(&parsed)) {
    std::FILE* to = done->to_stdout ? stdout : stderr;
    std::fwrite(done->message.data(), 1, done->message.size(), to);
    std::fflush(to);
    // std::exit does not unwind the stack: local objects of the callers are not destroyed.
    std::exit(done->status);
  }
  return std::get<Options>(std::move(parsed));
}

Result<std::shared_ptr<RateLimiter>> SetupRateLimiter(const Options& options,
                                                      logging::Logger& log) {
  // Off is a success holding null, so callers check ok() first and the pointer second.
  if (!options.use_ratelimit) return std::shared_ptr<RateLimiter>();
  auto limiter = NewRateLimiter(options.rate_limit_interval, options.rate_limit_size);
  if (!limiter.ok()) {
    log.Error(fmt::format("ratelimit middleware init error: {}", limiter.error().message()));
    return limiter.error();
  }
  return std::shared_ptr<RateLimiter>(std::move(*limiter));
}

}  // namespace zorvane::process
