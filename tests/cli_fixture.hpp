// The program's command line run in a child process of the test, in a fake
// home and project of its own, with a folder of fake programs first on PATH
// and no request able to leave the machine.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "forked.hpp"
#include "support.hpp"

namespace testsupport {

namespace fs = std::filesystem;

/// A fake home, a project, and a folder of fake programs first on PATH.
class CliRun : public testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path project = tmp / "project";
  fs::path bin = tmp / "bin";
  fs::path data = home / ".kestrune";
  std::map<std::string, std::optional<std::string>> env;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(project);
    fs::create_directories(bin);
    env = {{"HOME", home.string()},
           {"KESTRUNE_HOME", std::nullopt},
           {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
           {"CODEX_HOME", std::nullopt},
           {"CLAUDE_CONFIG_DIR", std::nullopt},
           {"GEMINI_CLI_HOME", std::nullopt},
           {"KESTRUNE_TOKEN", std::nullopt},
           {"CLAUDE_CODE_REMOTE", std::nullopt},
           {"KESTRUNE_NO_SERVICE_MANAGER", "1"},
           {"KESTRUNE_NO_BROWSER", "1"},
           {"NO_COLOR", std::nullopt},
           // No request may leave the machine: the site is "reached" through
           // a proxy that refuses every connection.
           {"HTTPS_PROXY", "http://127.0.0.1:9"},
           {"https_proxy", std::nullopt},
           {"ALL_PROXY", std::nullopt},
           {"all_proxy", std::nullopt},
           {"GIT_DIR", std::nullopt},
           {"GIT_WORK_TREE", std::nullopt}};
  }

  std::function<int()> body(std::vector<std::string> args, fs::path cwd) {
    return [this, args = std::move(args), cwd = std::move(cwd)]() mutable {
      if (::chdir(cwd.c_str()) != 0) return 98;
      for (const auto& [name, value] : env) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
      std::vector<std::string> all{"kestrune"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      return cli::run(static_cast<int>(all.size()), argv.data());
    };
  }

  /// Runs the command line off a terminal, in `cwd` (the project).
  Forked run(std::vector<std::string> args, const std::string& input = "",
             std::optional<fs::path> cwd = std::nullopt) {
    return testsupport::forked(body(std::move(args), cwd.value_or(project)), input);
  }

  /// Runs the command line on a terminal, typing `input`.
  Forked run_on_terminal(std::vector<std::string> args, const std::string& input) {
    return testsupport::on_terminal(body(std::move(args), project), input);
  }
};

/// Writes an executable shell script `name` into `folder`.
inline void fake_program(const fs::path& folder, const std::string& name,
                         const std::string& script) {
  const fs::path path = folder / name;
  write_file(path, "#!/bin/sh\n" + script);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace testsupport
