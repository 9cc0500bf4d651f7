/*
 * Tests of the cursor adapter's cloud support: recognising cloud ids, turning remote addresses and
 * git configs into a repository name, the file handshake through which a parent offers a subagent
 * task and a child chat claims it, the metadata socket and web API clients, and the hook program
 * run end to end. Each test builds a CloudMachine, whose scoped environment points home, data
 * folder and metadata socket into a temporary folder and clears key and proxy variables. Timing
 * tests measure steady-clock milliseconds around claim_cloud_task to tell a single listing from a
 * polled wait. End-to-end tests run the built program with an explicit environment map, then read
 * the logs and link files it left.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/link.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_cloud.hpp"
#include "hook/adapter/cursor_cloud_fakes.hpp"
#include "hook/adapter/cursor_store.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cursor = adapter::cursor;
using namespace std::chrono_literals;
using cursor_cloud_fakes::CloudMachine;
using cursor_cloud_fakes::Metadata;
using cursor_cloud_fakes::WebApi;
using testsupport::read_file;
using testsupport::write_file;

using cursor_cloud_fakes::set_age;

// Returns the file names in `folder` sorted, so comparisons with expected vectors don't depend on
// listing order; the error_code overload makes a missing folder give an empty list instead of
// throwing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses the steady clock, which system time adjustments don't move, so measured waits stay
// monotonic.
double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Builds the SubagentPlace a link or task file is expected to yield, so tests can compare with
// EXPECT_EQ in one line.
cursor::SubagentPlace linked(std::string root, std::string node, std::string parent) {
  cursor::SubagentPlace place;
  place.root = std::move(root);
  place.node = std::move(node);
  place.parent = std::move(parent);
  return place;
}

// Per the table, ids of hex digits and hyphens, with or without a leading "bc-", pass up to 64
// characters; a bare prefix, letters past f, the empty string, 65 characters or a path part such
// as "/.." fail.
TEST(CursorCloud, CloudIds) {
  struct Case {
    std::string id;
    bool cloud;
  } cases[] = {
      {"bc-0a1B-ff", true}, {"bc-bc-12", true}, {"0a1b", true}, {std::string(64, 'f'), true},
      {"bc-", false},       {"bc-xyz", false},  {"", false},    {std::string(65, 'a'), false},
      {"bc-12/..", false},
  };
  // The id is streamed on failure so the failing case is named in the output.
  for (const Case& c : cases) EXPECT_EQ(cursor::is_cloud_id(c.id), c.cloud) << c.id;
}

// repository_of reduces scp-like, HTTPS and ssh addresses, with port, credentials, ".git" or a
// trailing slash, to host/owner/repository; the nullopt cases show it needs a host and at least
// two path parts and rejects spaces and query characters.
TEST(CursorCloud, RepositoryOfRemoteAddresses) {
  struct Case {
    std::string address;
    std::optional<std::string> repository;
  } cases[] = {
      {"https://github.com/acme/widgets.git", "github.com/acme/widgets"},
      {"git@github.com:acme/widgets", "github.com/acme/widgets"},
      {"git@github.com:acme/widgets.git", "github.com/acme/widgets"},
      {"ssh://git@host.example:2222/acme/widgets.git/", "host.example/acme/widgets"},
      {"https://user:pw@gitlab.example/group/sub/repo", "gitlab.example/group/sub/repo"},
      {"https://github.com/acme", std::nullopt},         // no owner and repository
      {"https://github.com", std::nullopt},              // no path at all
      {"github.com", std::nullopt},                      // neither "/" nor ":"
      {"git@:acme/widgets", std::nullopt},               // empty host
      {"https://github.com/acme/wid gets", std::nullopt},  // a character outside the set
      {"https://github.com/acme/w?x=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cursor::repository_of(c.address), c.repository) << c.address;
}

TEST(CursorCloud, OriginRepositoryOfAGitConfig) {
  // Only the origin section counts: another remote before it, CRLF line ends and extra spaces
  // around "=" and the value don't change the result.
  EXPECT_EQ(cursor::origin_repository("[core]\n\tbare = false\n"
                                      "[remote \"upstream\"]\n\turl = git@other.example:x/y\n"
                                      "[remote \"origin\"]\r\n\tfetch = +refs/heads/*\r\n"
                                      "\turl   =  git@github.com:acme/widgets.git  \r\n"),
            "github.com/acme/widgets");
  // The first "url" line of the section decides, also when it isn't "url =".
  EXPECT_EQ(cursor::origin_repository("[remote \"origin\"]\nurlx = git@h:a/b\nurl = git@h:a/b\n"),
            std::nullopt);
  // A config without an origin remote gives nothing, even when another remote holds a usable url.
  EXPECT_EQ(cursor::origin_repository("[remote \"upstream\"]\nurl = git@h:a/b\n"), std::nullopt);
  // Two spaces inside the section header keep it from matching, so the header is compared exactly.
  EXPECT_EQ(cursor::origin_repository("[remote  \"origin\"]\nurl = git@h:a/b\n"), std::nullopt);
}

TEST(CursorCloud, TaskFileOfferedAndClaimed) {
  CloudMachine machine;
  // The task text is trimmed before hashing, which is why the expected name below hashes "Write
  // the tests" with no padding; the name ends in the subagent id.
  cursor::offer_cloud_task("  Write the tests\n", "bc-aaa", "cursor:bc-aaa/sub-1", "cursor:bc-aaa");
  std::string name = fmt::format("task-{:016x}-sub-1.json", link::fnv1a("Write the tests"));
  EXPECT_EQ(names_in(machine.cloud()), std::vector<std::string>{name});
  EXPECT_EQ(read_file(machine.cloud() / name),
            R"({"root":"bc-aaa","node":"cursor:bc-aaa/sub-1","parent":"cursor:bc-aaa"})");
  struct stat st{};
  ASSERT_EQ(::stat((machine.cloud() / name).c_str(), &st), 0);
  // Only the owner may read or write the task file: the permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The child's first prompt carries the same text, differently padded.
  json::Value prompt = {{"prompt", "Write the tests  "}};
  // The claim happens on the child's beforeSubmitPrompt, matching the trimmed prompt against the
  // offered task text.
  auto place = cursor::cloud_place("bc-bbb", "beforeSubmitPrompt", prompt);
  EXPECT_EQ(place, linked("bc-aaa", "cursor:bc-aaa/sub-1", "cursor:bc-aaa"));
  // Claiming consumes the task file and leaves a link file named after the child's conversation
  // id.
  EXPECT_EQ(names_in(machine.cloud()), std::vector<std::string>{"conversation-bc-bbb.json"});

  // Every later hook reads the link; other chats and other settings don't.
  EXPECT_EQ(cursor::cloud_place("bc-bbb", "stop", json::Value::object()), place);
  // A chat without a link file has no place.
  EXPECT_EQ(cursor::cloud_place("bc-ccc", "stop", json::Value::object()), std::nullopt);
  {
    // Without CLOUD_AGENT_ALL_SECRET_NAMES the machine isn't treated as cloud, so even an existing
    // link is ignored.
    testsupport::ScopedEnv app("CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt);
    EXPECT_EQ(cursor::cloud_place("bc-bbb", "stop", json::Value::object()), std::nullopt);
  }
  // Not a cloud id: no link file is looked for.
  write_file(machine.cloud() / "conversation-chat_1.json", read_file(machine.cloud() / "conversation-bc-bbb.json"));
  // A valid link copied under a non-cloud id is still not read: the id check comes first.
  EXPECT_EQ(cursor::cloud_place("chat_1", "stop", json::Value::object()), std::nullopt);
}

TEST(CursorCloud, BadLinkFilesGiveNoPlace) {
  CloudMachine machine;
  fs::create_directories(machine.cloud());
  fs::path link = machine.cloud() / "conversation-bc-1.json";
  // Each case is broken differently: truncated JSON, no parent, an empty root, a non-string node,
  // and an array instead of an object.
  for (std::string contents : {std::string("{\"root\":\"bc-0\",\"node\":\"cursor:bc-0/s\""),
                               std::string(R"({"root":"bc-0","node":"cursor:bc-0/s"})"),
                               std::string(R"({"root":"","node":"cursor:bc-0/s","parent":"cursor:bc-0"})"),
                               std::string(R"({"root":"bc-0","node":7,"parent":"cursor:bc-0"})"),
                               std::string(R"(["bc-0"])")}) {
    write_file(link, contents);
    EXPECT_EQ(cursor::read_cloud_link(link), std::nullopt) << contents;
  }
  // The child is then recorded under its own node in its own log.
  auto out = adapter::Cursor{}.translate(
      {{"conversation_id", "bc-1"}, {"hook_event_name", "stop"}}, false);
  // With only a bad link, translate falls back to the child's own log key and node instead of
  // failing.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->log_key, "cursor-bc-1");
  EXPECT_EQ(out->drafts.back().node, "cursor:bc-1");

  // An extra unknown key doesn't spoil a link, and the parent need not be the root itself.
  write_file(link, R"({"root":"bc-0","node":"cursor:bc-0/s","parent":"cursor:bc-0/t","x":1})");
  EXPECT_EQ(cursor::read_cloud_link(link), linked("bc-0", "cursor:bc-0/s", "cursor:bc-0/t"));
  out = adapter::Cursor{}.translate({{"conversation_id", "bc-1"}, {"hook_event_name", "stop"}}, false);
  ASSERT_TRUE(out);
  // With a good link the child's events go to the root's log under the linked node.
  EXPECT_EQ(out->log_key, "cursor-bc-0");
  EXPECT_EQ(out->drafts.back().node, "cursor:bc-0/s");
}

// A parent writes its task file under a temporary name first; a child that
// took that name could read it half written.
TEST(CursorCloud, OnlyFinishedTaskFilesAreClaimed) {
  CloudMachine machine;
  fs::create_directories(machine.cloud());
  // task_prefix gives the name start shared by every file of one task; the leading dot and ".tmp"
  // end mark the temporary name a claim must skip.
  std::string stem = cursor::task_prefix("Do it") + "sub-1";
  fs::path temp = machine.cloud() / ("." + stem + ".json.1-2-0.tmp");
  // Cut-off JSON: claiming this would link the child to a broken place.
  write_file(temp, R"({"root":"bc-aaa","node":"cursor:bc-aaa/s)");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cursor::claim_cloud_task("bc-bbb", "Do it"), std::nullopt);
  EXPECT_GE(millis_since(start), 480);  // the fresh file kept it waiting
  EXPECT_LT(millis_since(start), 3000);
  // The temporary file survives the claim: it is neither taken nor removed.
  EXPECT_EQ(names_in(machine.cloud()), std::vector<std::string>{"." + stem + ".json.1-2-0.tmp"});

  // The wait ends as soon as the parent finishes its file.
  std::thread parent([&] {
    std::this_thread::sleep_for(150ms);
    write_file(temp, R"({"root":"bc-aaa","node":"cursor:bc-aaa/sub-1","parent":"cursor:bc-aaa"})");
    // Renaming publishes the finished file under its final name in one step, so a child never sees
    // it half written under that name.
    fs::rename(temp, machine.cloud() / (stem + ".json"));
  });
  start = std::chrono::steady_clock::now();
  auto place = cursor::claim_cloud_task("bc-bbb", "Do it");
  double waited = millis_since(start);
  // Joined before the checks so the thread has finished whatever the claim returned.
  parent.join();
  EXPECT_EQ(place, linked("bc-aaa", "cursor:bc-aaa/sub-1", "cursor:bc-aaa"));
  // The lower bound shows the claim waited for the rename; the upper bound, under the full wait,
  // shows it returned as soon as the file appeared.
  EXPECT_GE(waited, 140);
  EXPECT_LT(waited, 480);  // the whole wait would be 500 ms
}

TEST(CursorCloud, ClaimWaitsOnlyWhileATaskFileIsFresh) {
  CloudMachine machine;
  // No folder: nothing to wait for.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cursor::claim_cloud_task("bc-bbb", "Do it"), std::nullopt);
  // With no cloud folder at all the claim returns without waiting.
  EXPECT_LT(millis_since(start), 400);

  // Another task's file, written 3 seconds ago: polled for half a second.
  fs::create_directories(machine.cloud());
  fs::path other = machine.cloud() / (cursor::task_prefix("Something else") + "s.json");
  write_file(other, R"({"root":"bc-aaa","node":"cursor:bc-aaa/s","parent":"cursor:bc-aaa"})");
  // Three seconds old still counts as fresh, so the claim keeps polling even though the file
  // belongs to another task.
  set_age(other, 3);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(cursor::claim_cloud_task("bc-bbb", "Do it"), std::nullopt);
  EXPECT_GE(millis_since(start), 480);
  EXPECT_LT(millis_since(start), 3000);

  // Older than 10 seconds, or dated in the future: one listing only.
  for (double age : {11.0, -60.0}) {
    // Eleven seconds is past the ten-second limit and sixty seconds ahead is in the future; both
    // count as not fresh, so no wait.
    set_age(other, age);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(cursor::claim_cloud_task("bc-bbb", "Do it"), std::nullopt);
    EXPECT_LT(millis_since(start), 400) << age;
  }
  // Claims never touch files of another task's prefix.
  EXPECT_TRUE(fs::exists(other));
}

// Files of one task are taken oldest first by modification time: with ages 20 and 30 seconds,
// bc-c1 gets "older" and bc-c2 "newer", and bc-c3 finds none. Both ages exceed ten seconds, so
// stale files are still claimed; only the wait is skipped.
TEST(CursorCloud, OldestTaskFileIsClaimedFirst) {
  CloudMachine machine;
  fs::create_directories(machine.cloud());
  std::string prefix = cursor::task_prefix("Same task");
  auto task = [&](const std::string& sub, double age) {
    fs::path path = machine.cloud() / (prefix + sub + ".json");
    write_file(path, fmt::format(R"({{"root":"bc-aaa","node":"cursor:bc-aaa/{}","parent":"cursor:bc-aaa"}})", sub));
    set_age(path, age);
  };
  task("newer", 20);
  task("older", 30);
  EXPECT_EQ(cursor::claim_cloud_task("bc-c1", "Same task")->node, "cursor:bc-aaa/older");
  EXPECT_EQ(cursor::claim_cloud_task("bc-c2", "Same task")->node, "cursor:bc-aaa/newer");
  EXPECT_EQ(cursor::claim_cloud_task("bc-c3", "Same task"), std::nullopt);
  // The first claimer's link records the node it took.
  EXPECT_EQ(cursor::read_cloud_link(machine.cloud() / "conversation-bc-c1.json")->node,
            "cursor:bc-aaa/older");
}

// Seven threads race for four files of one task; the multiset of claimed nodes must hold each node
// exactly once, so no file went to two children and none was lost, leaving three children with
// nothing.
TEST(CursorCloud, ChildrenRacingForTheSameTaskTakeOneFileEach) {
  CloudMachine machine;
  constexpr int files = 4, children = 7;
  for (int i = 0; i < files; ++i)
    cursor::offer_cloud_task("Review the change", "bc-aaa", fmt::format("cursor:bc-aaa/s{}", i),
                             "cursor:bc-aaa");
  std::vector<std::optional<cursor::SubagentPlace>> places(children);
  std::vector<std::thread> threads;
  for (int i = 0; i < children; ++i)
    threads.emplace_back([&places, i] {
      places[i] = cursor::claim_cloud_task(fmt::format("bc-c{}", i), "Review the change");
    });
  for (auto& t : threads) t.join();

  std::multiset<std::string> claimed;
  for (const auto& place : places)
    if (place) claimed.insert(place->node);
  EXPECT_EQ(claimed, (std::multiset<std::string>{"cursor:bc-aaa/s0", "cursor:bc-aaa/s1",
                                                 "cursor:bc-aaa/s2", "cursor:bc-aaa/s3"}));
  // All task files were consumed; only link files remain.
  for (const std::string& name : names_in(machine.cloud())) EXPECT_TRUE(name.starts_with("conversation-")) << name;
}

// Two children, each its own hook process, start while the parent is still
// writing both their task files: each waits for a finished file and is linked
// to exactly one of them, never to a half-written temporary one.
TEST(CursorCloud, ChildProcessesRaceWhileTheParentWritesTheirTasks) {
  CloudMachine machine;
  // The child processes see only these variables; the secret-names variable is set but empty, and
  // the claims below still take place with it.
  std::map<std::string, std::string> env = {
      {"HOME", machine.home.string()},
      {"KESTRUNE_HOME", machine.data.string()},
      {"CLOUD_AGENT_ALL_SECRET_NAMES", ""},
      {"CURSOR_AGENT_SOCKET", machine.socket.string()},
  };
  // Runs the built program's emit command for the cursor provider with the payload and expects
  // exit status 0 and an empty JSON object on output.
  auto hook = [&](const json::Value& payload) {
    auto r = testsupport::run({"emit", "--provider", "cursor"}, json::dump(payload), env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}\n");
  };
  // Starts the parent's session so its log exists before the children write to it.
  hook({{"conversation_id", "bc-aaa"}, {"hook_event_name", "sessionStart"}});

  const std::string task = "Review the change";
  const std::string whole = R"({"root":"bc-aaa","node":"cursor:bc-aaa/{}","parent":"cursor:bc-aaa"})";
  fs::create_directories(machine.cloud());
  auto temp = [&](const std::string& sub) {
    return machine.cloud() / ("." + cursor::task_prefix(task) + sub + ".json.1-2-0.tmp");
  };
  // Both temporaries start half written, so children starting now find only fresh unfinished files
  // and must wait.
  for (const std::string sub : {"s1", "s2"}) write_file(temp(sub), R"({"root":"bc-aaa","node":"cur)");

  std::vector<std::thread> children;
  for (const std::string child : {"bc-c1", "bc-c2"})
    children.emplace_back([&, child] {
      hook({{"conversation_id", child}, {"hook_event_name", "beforeSubmitPrompt"}, {"prompt", task}});
    });
  // The parent finishes one file, then the other, while the children wait.
  for (const std::string sub : {"s1", "s2"}) {
    // 100 ms before each file: the second child may still be waiting after the first rename.
    std::this_thread::sleep_for(100ms);
    std::string contents = whole;
    // Puts the subagent id where the "{}" placeholder stands in the JSON template.
    contents.replace(contents.find("{}"), 2, sub);
    write_file(temp(sub), contents);
    fs::rename(temp(sub), machine.cloud() / (cursor::task_prefix(task) + sub + ".json"));
  }
  for (auto& t : children) t.join();

  // Both task files were consumed and no temporary is left.
  EXPECT_EQ(names_in(machine.cloud()),
            (std::vector<std::string>{"conversation-bc-c1.json", "conversation-bc-c2.json"}));
  std::multiset<std::string> linked_nodes;
  for (const std::string child : {"bc-c1", "bc-c2"}) {
    auto place = cursor::read_cloud_link(machine.cloud() / ("conversation-" + child + ".json"));
    ASSERT_TRUE(place) << child;
    linked_nodes.insert(place->node);
  }
  // The two children are linked to different nodes, one each.
  EXPECT_EQ(linked_nodes, (std::multiset<std::string>{"cursor:bc-aaa/s1", "cursor:bc-aaa/s2"}));
  // Both prompts went into the parent's log, under the two subagents.
  EXPECT_EQ(names_in(machine.events()), std::vector<std::string>{"cursor-bc-aaa.jsonl"});
  std::multiset<std::string> statuses;
  for (const std::string& line : testsupport::lines_of(read_file(machine.events() / "cursor-bc-aaa.jsonl"))) {
    auto v = json::parse(line);
    ASSERT_TRUE(v);
    // Status lines are collected by node: one per child prompt, under the subagent it claimed.
    if ((*v)["type"] == "status") statuses.insert((*v)["node"].get<std::string>());
  }
  EXPECT_EQ(statuses, (std::multiset<std::string>{"cursor:bc-aaa/s1", "cursor:bc-aaa/s2"}));
}

TEST(CursorCloud, MetadataService) {
  CloudMachine machine;
  Metadata service(machine.socket);
  // Padding and CRLF around the value are trimmed away.
  service.set("workspace/repo-url", Metadata::ok("  github.com/acme/widgets \r\n"));
  // A 404 reply gives nothing, even though its body looks like a value.
  service.set("gone", "HTTP/1.0 404 Not Found\r\n\r\ngithub.com/acme/widgets");
  service.set("blank", Metadata::ok(" \r\n "));
  // No blank line separates headers from body, so the reply is rejected.
  service.set("headless", "HTTP/1.0 200 OK\r\ngithub.com/acme/widgets");
  service.set("bad-status", "HTTP/1.0 2000 OK\r\n\r\nvalue");

  EXPECT_EQ(cursor::metadata("workspace/repo-url"), "github.com/acme/widgets");
  // Exactly one request: an HTTP/1.0 GET of the key under /v1/meta-data/, with Host and
  // Connection: close.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0],
            "GET /v1/meta-data/workspace/repo-url HTTP/1.0\r\nHost: cursor-agent\r\n"
            "Connection: close\r\n\r\n");
  // "missing" isn't in the table, so the fake answers 404.
  for (const char* key : {"gone", "blank", "headless", "bad-status", "missing"}) {
    EXPECT_EQ(cursor::metadata(key), std::nullopt) << key;
  }

  {
    testsupport::ScopedEnv app("CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt);
    std::size_t asked = service.requests().size();
    EXPECT_EQ(cursor::metadata("workspace/repo-url"), std::nullopt);
    // Outside the cloud the service isn't even contacted: the request count stays the same.
    EXPECT_EQ(service.requests().size(), asked);  // not asked outside the cloud
  }
  {
    // A socket path where nothing listens gives nothing rather than an error.
    testsupport::ScopedEnv nowhere("CURSOR_AGENT_SOCKET", (machine.tmp / "none.sock").string());
    EXPECT_EQ(cursor::metadata("workspace/repo-url"), std::nullopt);
  }
  {
    testsupport::ScopedEnv too_long("CURSOR_AGENT_SOCKET", "/tmp/" + std::string(99, 's'));
    EXPECT_EQ(cursor::metadata("workspace/repo-url"), std::nullopt);
  }
}

TEST(CursorCloud, SilentMetadataServiceTimesOut) {
  CloudMachine machine;
  Metadata service(machine.socket);
  // An empty reply makes the fake stay silent, so the client has to give up on its own.
  service.set("agent/id", "");  // never answers
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cursor::metadata("agent/id"), std::nullopt);
  // The client must stop waiting within 3.5 seconds.
  EXPECT_LT(millis_since(start), 3500);
}

TEST(CursorCloud, NamesFromTheMetadataServiceAndTheCache) {
  CloudMachine machine;
  Metadata service(machine.socket);
  service.set("agent/id", Metadata::ok("bc-own\n"));
  service.set("agent/name", Metadata::ok("  Ship the widget  \r\nmore text\n"));
  // The name comes from the first line of agent/name, trimmed, because agent/id says this machine
  // runs bc-own.
  EXPECT_EQ(cursor::metadata_name("bc-own"), "Ship the widget");
  EXPECT_EQ(cursor::title_of("bc-own"), "Ship the widget");
  // For any other id the service's name isn't used.
  EXPECT_EQ(cursor::metadata_name("bc-0ff"), std::nullopt);

  // Another agent's title comes from the cache, and only from there.
  EXPECT_EQ(cursor::title_of("bc-0ff"), std::nullopt);
  fs::create_directories(machine.cloud());
  // A cached name padded with newlines and spaces, 300 characters long: title_of trims it and cuts
  // it to 199 characters plus an ellipsis.
  write_file(machine.cloud() / "name-bc-0ff", "\n  " + std::string(300, 'n') + " \n");
  EXPECT_EQ(cursor::cloud_name_path("bc-0ff"), machine.cloud() / "name-bc-0ff");
  EXPECT_EQ(cursor::title_of("bc-0ff"), std::string(199, 'n') + "…");
  write_file(machine.cloud() / "name-bc-0ff", " \n");
  // A blank cached name gives nothing.
  EXPECT_EQ(cursor::cached_cloud_name("bc-0ff"), std::nullopt);
  // No cache path is built for an id that isn't a cloud id, so slashes can't reach the path.
  EXPECT_EQ(cursor::cloud_name_path("not/a/cloud/id"), std::nullopt);

  // Once agent/name answers 404 there is no name, even though the body holds one.
  service.set("agent/name", "HTTP/1.0 404 Not Found\r\n\r\nShip the widget");
  EXPECT_EQ(cursor::metadata_name("bc-own"), std::nullopt);
}

// start makes a SessionStarted draft for a cloud chat, with source "cloud", no parent and no
// title; the cwd comes from the metadata repo url, else the origin in the workspace's git config,
// else the workspace root.
TEST(CursorCloud, SessionStartMadeUpInTheCloud) {
  CloudMachine machine;
  fs::path workspace = machine.tmp / "workspace";
  fs::create_directories(workspace / ".git");
  json::Value payload = {{"conversation_id", "bc-1"},
                         {"hook_event_name", "beforeSubmitPrompt"},
                         {"workspace_roots", {workspace.string()}}};
  // Gives nullopt when start makes no draft, "(none)" when the draft has no cwd.
  auto cwd_of = [&](const json::Value& p) -> std::optional<std::string> {
    auto draft = adapter::Cursor{}.start(p);
    if (!draft) return std::nullopt;
    EXPECT_EQ(draft->node, "cursor:bc-1");
    EXPECT_EQ(draft->parent, std::nullopt);
    const auto* started = draft->payload.get<event::SessionStarted>();
    EXPECT_NE(started, nullptr);
    if (!started) return std::nullopt;
    EXPECT_EQ(started->source, "cloud");
    EXPECT_EQ(started->title, std::nullopt);
    return started->cwd.value_or("(none)");
  };

  // Neither the service nor a checkout: the workspace root.
  EXPECT_EQ(cwd_of(payload), workspace.string());
  write_file(workspace / ".git" / "config", "[remote \"origin\"]\n\turl = git@github.com:acme/widgets.git\n");
  // With an origin remote configured, the repository name replaces the root path.
  EXPECT_EQ(cwd_of(payload), "github.com/acme/widgets");
  {
    // While the service runs its repo url beats the git config; it stops at the block's end.
    Metadata service(machine.socket);
    service.set("workspace/repo-url", Metadata::ok("gitlab.example/team/app\n"));
    EXPECT_EQ(cwd_of(payload), "gitlab.example/team/app");
  }
  // Without workspace_roots and without the service there is a draft but no cwd.
  EXPECT_EQ(cwd_of({{"conversation_id", "bc-1"}}), "(none)");
  // A payload keyed by session_id instead of conversation_id makes no draft.
  EXPECT_EQ(adapter::Cursor{}.start({{"session_id", "bc-1"}}), std::nullopt);
  testsupport::ScopedEnv app("CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt);
  // Outside the cloud start makes no draft at all.
  EXPECT_EQ(adapter::Cursor{}.start(payload), std::nullopt);
}

TEST(CursorCloud, WebApiKeyCheckAndNames) {
  CloudMachine machine;
  EXPECT_EQ(cursor::api_base(), "https://api.cursor.com");
  // An empty override falls back to the default base.
  machine.env.set("KESTRUNE_CURSOR_API", "");
  EXPECT_EQ(cursor::api_base(), "https://api.cursor.com");

  std::string status = "200 OK", body;
  WebApi api([&](const std::string&) { return WebApi::reply(status, body); });
  machine.env.set("KESTRUNE_CURSOR_API", api.base());
  EXPECT_EQ(cursor::api_base(), api.base());

  struct KeyCase {
    std::string status;
    std::optional<bool> works;
  } key_cases[] = {{"200 OK", true}, {"401 Unauthorized", false}, {"403 Forbidden", false},
                   {"500 Internal Server Error", std::nullopt}, {"302 Found", std::nullopt}};
  for (const KeyCase& c : key_cases) {
    status = c.status;
    EXPECT_EQ(cursor::api_key_works("key-123"), c.works) << c.status;
  }
  auto requests = api.requests();
  ASSERT_FALSE(requests.empty());
  // The check asks for one agent, sending the key as a Bearer token.
  EXPECT_TRUE(requests[0].starts_with("GET /v1/agents?limit=1 HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer key-123\r\n"), std::string::npos) << requests[0];

  struct NameCase {
    std::string status, body;
    std::optional<std::string> name;
  } name_cases[] = {
      {"200 OK", R"({"id":"bc-1","name":"  Fix the build \n"})", "Fix the build"},
      {"200 OK", R"({"name":"   "})", std::nullopt},
      {"200 OK", R"({"name":7})", std::nullopt},
      {"200 OK", R"(["name"])", std::nullopt},
      {"200 OK", "not json", std::nullopt},
      {"404 Not Found", R"({"name":"Fix the build"})", std::nullopt},
  };
  for (const NameCase& c : name_cases) {
    status = c.status;
    body = c.body;
    EXPECT_EQ(cursor::api_agent_name("key-123", "bc-1"), c.name) << c.body;
  }
  // The name is fetched from the agent's own path.
  EXPECT_TRUE(api.requests().back().starts_with("GET /v1/agents/bc-1 HTTP/1.1\r\n"));

  // Nothing listens: unknown.
  machine.env.set("KESTRUNE_CURSOR_API", "http://127.0.0.1:1");
  EXPECT_EQ(cursor::api_key_works("key-123"), std::nullopt);
}

TEST(CursorCloud, ApiKeyFromTheEnvironment) {
  CloudMachine machine;
  EXPECT_EQ(cursor::api_key(), std::nullopt);
  // A key of only whitespace counts as no key.
  machine.env.set("CURSOR_API_KEY", " \t ");
  EXPECT_EQ(cursor::api_key(), std::nullopt);
  // Bytes that aren't text are rejected too.
  machine.env.set("CURSOR_API_KEY", "\xff\xfe");
  EXPECT_EQ(cursor::api_key(), std::nullopt);
  machine.env.set("CURSOR_API_KEY", "  key_abc\n");
  // A usable key is trimmed.
  EXPECT_EQ(cursor::api_key(), "key_abc");
}

// The hooks of a parent, its subagent and another agent on one cloud
// machine, run through the built program.
TEST(CursorCloud, HooksEndToEnd) {
  CloudMachine machine;
  Metadata service(machine.socket);
  service.set("workspace/repo-url", Metadata::ok("github.com/acme/widgets\n"));
  // agent/id makes bc-ccc this machine's own agent, so its status gets the title from agent/name.
  service.set("agent/id", Metadata::ok("bc-ccc"));
  service.set("agent/name", Metadata::ok("Ship the widget\n"));
  // Searched for in every file of the data folder below.
  const std::string secret = "key_SECRET_7f3a9c";
  std::map<std::string, std::string> env = {
      {"HOME", machine.home.string()},
      {"KESTRUNE_HOME", machine.data.string()},
      {"CLOUD_AGENT_ALL_SECRET_NAMES", "CURSOR_API_KEY"},
      {"CURSOR_AGENT_SOCKET", machine.socket.string()},
      {"CURSOR_API_KEY", secret},
      {"KESTRUNE_RAW", "1"},
  };
  fs::path workspace = machine.tmp / "workspace";
  auto hook = [&](json::Value payload) {
    // Every payload gets the same workspace root.
    payload["workspace_roots"] = {workspace.string()};
    auto r = testsupport::run({"emit", "--provider", "cursor"}, json::dump(payload), env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}\n");
  };
  hook({{"conversation_id", "bc-aaa"}, {"hook_event_name", "sessionStart"}});
  hook({{"conversation_id", "bc-aaa"}, {"hook_event_name", "subagentStart"},
        {"subagent_id", "sub-1"}, {"tool_call_id", "call-1"}, {"task", "Write the tests"}});
  // The padded prompt trims to the offered task, so bc-bbb claims sub-1.
  hook({{"conversation_id", "bc-bbb"}, {"hook_event_name", "beforeSubmitPrompt"},
        {"prompt", "\n Write the tests \n"}});
  hook({{"conversation_id", "bc-bbb"}, {"hook_event_name", "stop"}});
  hook({{"conversation_id", "bc-ccc"}, {"hook_event_name", "beforeSubmitPrompt"},
        {"prompt", "Something else"}});
  hook({{"conversation_id", "bc-ccc"}, {"hook_event_name", "beforeShellExecution"},
        {"command", "rm -rf build"}});

  // bc-bbb has no log of its own: its events went to the parent's.
  EXPECT_EQ(names_in(machine.events()),
            (std::vector<std::string>{"cursor-bc-aaa.jsonl", "cursor-bc-ccc.jsonl"}));
  std::vector<std::string> parent;
  for (const std::string& line : testsupport::lines_of(read_file(machine.events() / "cursor-bc-aaa.jsonl"))) {
    auto v = json::parse(line);
    ASSERT_TRUE(v);
    parent.push_back(fmt::format("{} {} {}", (*v)["type"].get<std::string>(),
                                 (*v)["node"].get<std::string>(), v->value("parent", "-")));
  }
  // The parent's log: its start, the spawn under the parent, then two statuses for sub-1 from the
  // child's prompt and stop, with no parent field.
  EXPECT_EQ(parent, (std::vector<std::string>{
                        "session.started cursor:bc-aaa -",
                        "agent.spawned cursor:bc-aaa/sub-1 cursor:bc-aaa",
                        "status cursor:bc-aaa/sub-1 -",
                        "status cursor:bc-aaa/sub-1 -",
                    }));

  auto other = testsupport::lines_of(read_file(machine.events() / "cursor-bc-ccc.jsonl"));
  ASSERT_EQ(other.size(), 2u);
  auto started = json::parse(other[0]);
  auto working = json::parse(other[1]);
  EXPECT_EQ((*started)["type"], "session.started");
  // The cwd is the metadata repo url, since the service answers.
  EXPECT_EQ((*started)["data"]["cwd"], "github.com/acme/widgets");
  EXPECT_EQ((*started)["data"]["source"], "cloud");
  EXPECT_EQ((*working)["data"]["title"], "Ship the widget");
  // The task was consumed; only the child's link remains.
  EXPECT_EQ(names_in(machine.cloud()), std::vector<std::string>{"conversation-bc-bbb.json"});

  // The key never reaches the data folder: not the logs, raw/ or emit.log.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(machine.data)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_file(e.path()).find(secret), std::string::npos) << e.path();
  }
  // At least five files shows logs and raw captures were written, so the scan isn't vacuous.
  EXPECT_GE(files, 5u);
  EXPECT_TRUE(fs::exists(machine.data / "raw"));
}

}  // namespace
