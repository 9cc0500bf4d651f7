// A data folder and home for one test, and the built program's `emit` and
// `run` called in them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace testsupport {

/// A temporary data folder (KESTRUNE_HOME) and home (HOME, made at once);
/// the program runs with both pointing here.
struct Sandbox {
  TempDir tmp;
  std::filesystem::path home = tmp.path() / "home";
  std::filesystem::path data = tmp.path() / "data";

  Sandbox() { std::filesystem::create_directories(home); }

  /// `extra`, with KESTRUNE_HOME and HOME set here unless it sets them.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("KESTRUNE_HOME", data.string());
    extra.emplace("HOME", home.string());
    return extra;
  }
  /// `kestrune emit --provider PROVIDER` with `payload` on stdin.
  Result emit(const std::string& provider, const std::string& payload,
              std::map<std::string, std::string> extra = {}) const {
    return testsupport::run({"emit", "--provider", provider}, payload, env(std::move(extra)));
  }
  /// `kestrune run [--name NAME] -- COMMAND...`.
  Result run(const std::vector<std::string>& command, std::map<std::string, std::string> extra = {},
             std::optional<std::string> name = std::nullopt) const {
    std::vector<std::string> args = {"run"};
    if (name) args.insert(args.end(), {"--name", *name});
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return testsupport::run(args, "", env(std::move(extra)));
  }
};

}  // namespace testsupport
