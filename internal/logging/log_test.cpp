/*
 * Checks the logging library from the text of one record up to what arrives on a descriptor.
 * Formatting is compared with expected JSON text, level lookup is driven through environment
 * variables, and the write tests send records into a pipe and parse what comes out. The
 * environment, the provider address and the output descriptor belong to the whole process, so the
 * fixtures set the ones they depend on before each test, and these tests cannot share a process in
 * parallel.
 */
#include "internal/logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelk::logging {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A null value unsets the variable. The old value is copied before the change, because the
  // pointer from getenv may not stay valid across setenv.
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// formatRecord takes the timestamp as an argument, so a fixed one lets whole records be compared
// as text.
const char* const kTs = "2026-08-22T10:15:30.123456+02:00";

struct FormatCase {
  // Also becomes the suffix of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  Level level;
  std::string module;
  std::string message;
  Fields fields;
  std::string want;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it
// the struct would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatRecordTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatRecordTest, MatchesGoEncoder) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(formatRecord(c.level, c.module, c.message, c.fields, kTs), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Records, FormatRecordTest,
    ::testing::Values(
        FormatCase{"plain",
                   Level::Trace,
                   "sdk.proto",
                   "Received request",
                   {},
                   R"({"@level":"trace","@message":"Received request","@module":"sdk.proto",)"
                   R"("@timestamp":"2026-08-22T10:15:30.123456+02:00"})"},
        FormatCase{"fields_sorted_and_typed",
                   Level::Info,
                   "sdk",
                   "m",
                   {{"tf_rpc", std::string("ReadDataSource")},
                    {"count", std::int64_t{-3}},
                    {"Zeta", true},
                    {"_x", false}},
                   R"({"@level":"info","@message":"m","@module":"sdk",)"
                   R"("@timestamp":"2026-08-22T10:15:30.123456+02:00",)"
                   R"("Zeta":true,"_x":false,"count":-3,"tf_rpc":"ReadDataSource"})"},
        FormatCase{"no_module_key_when_unnamed",
                   Level::Error,
                   "",
                   "boom",
                   {},
                   R"({"@level":"error","@message":"boom",)"
                   R"("@timestamp":"2026-08-22T10:15:30.123456+02:00"})"},
        FormatCase{"html_and_controls_escaped",
                   Level::Warn,
                   "sdk",
                   std::string("<a&b>\"\\\n\r\t\b\f\x01\x1f\x7f", 15),
                   {},
                   R"({"@level":"warn","@message":"\u003ca\u0026b\u003e\"\\\n\r\t\b\f\u0001\u001f)"
                   "\x7f"
                   R"(","@module":"sdk","@timestamp":"2026-08-22T10:15:30.123456+02:00"})"},
        FormatCase{"invalid_utf8_replaced_valid_kept",
                   Level::Debug,
                   "sdk",
                   "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 bad \xFF \xC3 \xE2\x82 "
                   "\xED\xA0\x80 \xC0\xAF \xE2\x80\xA8\xE2\x80\xA9",
                   {},
                   "{\"@level\":\"debug\",\"@message\":\"ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 "
                   "bad \\ufffd \\ufffd \\ufffd\\ufffd \\ufffd\\ufffd\\ufffd \\ufffd\\ufffd "
                   "\\u2028\\u2029\",\"@module\":\"sdk\","
                   "\"@timestamp\":\"2026-08-22T10:15:30.123456+02:00\"}"},
        FormatCase{"reserved_keys_win_last_field_wins",
                   Level::Trace,
                   "sdk",
                   "real",
                   {{"@message", std::string("fake")},
                    {"@level", std::int64_t{5}},
                    {"k", std::string("first")},
                    {"k", std::string("second")}},
                   R"({"@level":"trace","@message":"real","@module":"sdk",)"
                   R"("@timestamp":"2026-08-22T10:15:30.123456+02:00","k":"second"})"},
        FormatCase{"field_keys_escaped_too", Level::Trace, "sdk", "m",
                   Fields{{"a<b", std::string("\xFF")}},
                   R"({"@level":"trace","@message":"m","@module":"sdk",)"
                   R"("@timestamp":"2026-08-22T10:15:30.123456+02:00","a\u003cb":"\ufffd"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampTest, LocalTimeWithSixFractionalDigitsAndZone) {
  static const std::regex re(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}(Z|[+-]\d{2}:\d{2}))");
  ScopedEnv env;
  // Berlin and St. John's change their offset with the season, so only the shape is checked for
  // them. St. John's adds a negative offset that is not a whole number of hours.
  for (const char* tz : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kolkata"}) {
    env.set("TZ", tz);
    // Makes the C library take up the new TZ; without it a conversion to local time may keep the
    // zone of the previous round.
    tzset();
    std::string ts = timestampNow();
    EXPECT_TRUE(std::regex_match(ts, re)) << tz << ": " << ts;
    if (std::string(tz) == "UTC") {
      EXPECT_EQ(ts.back(), 'Z') << ts;
    }
    // India keeps +05:30 all year, so the exact offset can be expected whatever the date; it is
    // the last six characters.
    if (std::string(tz) == "Asia/Kolkata") {
      EXPECT_EQ(ts.substr(ts.size() - 6), "+05:30") << ts;
    }
  }
  env.set("TZ", nullptr);
  tzset();
}

struct LevelCase {
  const char* name;
  std::vector<std::pair<std::string, const char*>> env;
  std::string module;
  Level want;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LevelForTest : public ::testing::TestWithParam<LevelCase> {
 protected:
  // Starts every case with these variables unset, since a value from the developer's shell would
  // replace the defaults under test.
  void SetUp() override {
    for (const char* v : {"TF_LOG_SDK", "TF_LOG_SDK_PROTO", "TF_LOG_SDK_FRAMEWORK",
                          "TF_LOG_PROVIDER_ZELK", "TF_LOG_PROVIDER_ZELK_DB"}) {
      env_.set(v, nullptr);
    }
  }
  void TearDown() override { setProviderAddress("registry.terraform.io/zelklab/zelk"); }
  ScopedEnv env_;
};

TEST_P(LevelForTest, ReadsEnvironmentAtEveryCall) {
  const LevelCase& c = GetParam();
  // levelFor knows one provider module at a time. This address makes it "zelk", with
  // TF_LOG_PROVIDER_ZELK as its variable.
  setProviderAddress("registry.terraform.io/zelklab/zelk");
  // Set after the address on purpose: the address fixes the variable's name, while its value is
  // looked up by each levelFor call.
  for (const auto& [name, value] : c.env) env_.set(name, value);
  EXPECT_EQ(levelFor(c.module), c.want);
}

// Values are trimmed and lower-cased, so " DeBuG \n" reads as debug. An unknown word counts as
// unset and falls back one step: "loud" for sdk.proto gives the error level of sdk, not trace. A
// provider module falls back straight to trace, so switching sdk off leaves "zelk" at trace.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelForTest,
    ::testing::Values(
        LevelCase{"sdk_default_trace", {}, "sdk", Level::Trace},
        LevelCase{"sdk_case_and_space", {{"TF_LOG_SDK", " DeBuG \n"}}, "sdk", Level::Debug},
        LevelCase{"sdk_invalid_is_default", {{"TF_LOG_SDK", "verbose"}}, "sdk", Level::Trace},
        LevelCase{"proto_inherits_sdk", {{"TF_LOG_SDK", "warn"}}, "sdk.proto", Level::Warn},
        LevelCase{"proto_own",
                  {{"TF_LOG_SDK", "warn"}, {"TF_LOG_SDK_PROTO", "info"}},
                  "sdk.proto",
                  Level::Info},
        LevelCase{"proto_invalid_inherits",
                  {{"TF_LOG_SDK", "error"}, {"TF_LOG_SDK_PROTO", "loud"}},
                  "sdk.proto",
                  Level::Error},
        LevelCase{"framework_inherits_sdk", {{"TF_LOG_SDK", "off"}}, "sdk.framework", Level::Off},
        LevelCase{
            "framework_own", {{"TF_LOG_SDK_FRAMEWORK", "error"}}, "sdk.framework", Level::Error},
        LevelCase{"provider_ignores_sdk", {{"TF_LOG_SDK", "off"}}, "zelk", Level::Trace},
        LevelCase{"provider_own", {{"TF_LOG_PROVIDER_ZELK", "INFO"}}, "zelk", Level::Info}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LevelForTest, ProviderModuleFollowsAddress) {
  env_.set("TF_LOG_PROVIDER_ZELK_DB", "error");
  // The type "zelk-db" becomes the module zelk_db, and upper-cased it ends the variable name
  // TF_LOG_PROVIDER_ZELK_DB.
  setProviderAddress("registry.terraform.io/zelklab/zelk-db");
  EXPECT_EQ(levelFor("zelk_db"), Level::Error);
  // An address that does not parse renames the module to "provider" and clears its variable name.
  // zelk_db is then an unknown module and gets trace, although its variable still says error.
  setProviderAddress("not-an-address");
  EXPECT_EQ(levelFor("zelk_db"), Level::Trace);
  EXPECT_EQ(levelFor("provider"), Level::Trace);
}

// Captures what write() sends to a pipe.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // Unless a test starts a reader of its own, nothing empties the pipe while it writes, so its
    // records together have to fit the pipe's buffer or the write would block.
    setOutputFd(fds_[1]);
    env_.set("TF_LOG_SDK", nullptr);
    env_.set("TF_LOG_SDK_PROTO", nullptr);
  }
  void TearDown() override {
    // Done before the descriptors are closed, so that the library does not keep a number that may
    // be reused for another file.
    setOutputFd(2);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Closes the pipe's write end so that reading it ends; records written
  // after this go nowhere.
  void closeWriteEnd() {
    close(fds_[1]);
    // open returns the lowest free number, normally the one just closed, so the descriptor the
    // library still holds now leads to /dev/null. It also leaves TearDown a valid descriptor to
    // close.
    fds_[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  static std::vector<std::string> splitLines(const std::string& all) {
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      lines.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    // After the loop, start is just past the last newline. "a\nb\n" ends with start 4 and size 4;
    // "a\nb" ends with start 2 and size 3 and fails the check.
    EXPECT_EQ(start, all.size()) << "record without trailing newline";
    return lines;
  }
  std::vector<std::string> drain() {
    // read returns 0 only when no write end is open, so without this the loop below would block
    // once the pipe is empty. A test therefore drains once, after its last write.
    closeWriteEnd();
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return splitLines(all);
  }
  int fds_[2];
  ScopedEnv env_;
};

TEST_F(WriteTest, WritesOneJsonLinePerRecordAndFiltersByLevel) {
  write(Level::Trace, "sdk", "first", {{"tf_rpc", std::string("GetProviderSchema")}});
  // Takes effect with the next write, because levels are not cached.
  env_.set("TF_LOG_SDK", "info");
  write(Level::Debug, "sdk", "dropped");
  write(Level::Debug, "sdk.proto", "dropped too (inherits sdk)");
  write(Level::Info, "sdk", "kept");
  // Off is the highest level and would pass a plain comparison with the threshold, so write
  // rejects it separately.
  write(Level::Off, "sdk", "never");
  setOutputFd(-1);
  write(Level::Error, "sdk", "disabled");
  setOutputFd(fds_[1]);
  std::vector<std::string> lines = drain();
  // Of six writes two arrive: "first", sent at trace before the threshold was raised, and "kept",
  // which is exactly at the threshold.
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["@message"], "first");
  EXPECT_EQ(first["@level"], "trace");
  EXPECT_EQ(first["tf_rpc"], "GetProviderSchema");
  EXPECT_TRUE(first["@timestamp"].is_string());
  EXPECT_EQ(nlohmann::json::parse(lines[1])["@message"], "kept");
}

TEST_F(WriteTest, TwoFieldListsActAsOne) {
  const Fields call{{"tf_rpc", std::string("ReadDataSource")}, {"k", std::string("call")}};
  // "k" is also in the first list, and the later value has to win; "@module" is a reserved key, so
  // the module argument has to win over it.
  const Fields extra{{"k", std::string("extra")}, {"@module", std::string("fake")}, {"n", true}};
  write(Level::Info, "sdk", "m", call, extra);
  Fields merged = call;
  merged.insert(merged.end(), extra.begin(), extra.end());
  write(Level::Info, "sdk", "m", merged);
  std::vector<std::string> lines = drain();
  ASSERT_EQ(lines.size(), 2u);
  auto record = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(record["k"], "extra");
  EXPECT_EQ(record["@module"], "sdk");
  EXPECT_EQ(record["n"], true);
  // Each write takes its own timestamp, so the two records may differ there and nowhere else.
  record.erase("@timestamp");
  auto single = nlohmann::json::parse(lines[1]);
  single.erase("@timestamp");
  EXPECT_EQ(record, single);
}

TEST_F(WriteTest, ConcurrentRecordsNeverInterleave) {
  // Records far over PIPE_BUF and over the pipe's capacity: the kernel
  // writes them in pieces as a concurrent reader makes room, so only the
  // writer's own serialisation keeps each record whole. Each thread fills
  // its records with a letter of its own.
  constexpr std::size_t kRecordBytes = 256 * 1024;
  constexpr int kThreads = 4;
  constexpr int kRecordsPerThread = 4;
  std::string received;
  // Has to run while the writers do: 16 records of 256 KiB make 4 MiB, and without a reader the
  // writers would block in write and the joins would never return.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      const std::string message(kRecordBytes, static_cast<char>('a' + t));
      for (int i = 0; i < kRecordsPerThread; ++i) {
        write(Level::Info, "sdk", message, {{"t", std::int64_t{t}}});
      }
    });
  }
  for (auto& w : writers) w.join();
  // The order matters. The writers are joined first so that no record is lost to /dev/null,
  // closing the write end then lets the reader see the end of the pipe, and only after the reader
  // is joined may this thread touch received.
  closeWriteEnd();
  reader.join();

  const std::vector<std::string> lines = splitLines(received);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecordsPerThread));
  for (const auto& line : lines) {
    // With exceptions off, damaged text gives a discarded value, so the test fails with its own
    // message instead of an uncaught parse error.
    const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(record.is_discarded()) << "a record was cut into by another";
    const auto t = record["t"].get<int>();
    // The "t" field tells which letter the message must consist of: t = 2 means 256 KiB of 'c'.
    // This also catches a mix of two threads' text that still parses as JSON.
    EXPECT_EQ(record["@message"], std::string(kRecordBytes, static_cast<char>('a' + t)));
  }
}

TEST_F(WriteTest, ABatchHoldsItsThreadsRecordsUntilTheOutermostEnds) {
  {
    // The enclosing block ends this batch before drain closes the write end; held records flushed
    // later would miss the pipe.
    Batch outer;
    write(Level::Trace, "sdk", "one");
    {
      // Takes the thread's depth from 1 to 2, and its end back to 1. Only a return to 0 flushes,
      // so "two" stays held.
      Batch inner;
      write(Level::Trace, "sdk", "two");
    }
    // The held records are thread-local, so the new thread has depth 0 and writes directly. The
    // join puts its record into the pipe before the outer batch ends.
    std::thread([] { write(Level::Trace, "sdk", "other thread"); }).join();
    write(Level::Trace, "sdk", "three");
  }
  std::vector<std::string> lines = drain();
  ASSERT_EQ(lines.size(), 4u);
  // The other thread's record went out at once; the batch's together, in order.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["@message"], "other thread");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["@message"], "one");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["@message"], "two");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["@message"], "three");
}

TEST_F(WriteTest, SharedFieldsWriteTheSameRecordAsPlainOnes) {
  // Keys that sort before, between and after the reserved ones; a shared
  // key the record repeats (its own value wins) and one a reserved key
  // shadows.
  const Fields shared = {{"tf_rpc", std::string("ReadDataSource")},
                         {"a_first", std::int64_t{7}},
                         {"zz_last", true},
                         {"tf_req_id", std::string("id <&> \"quoted\"")},
                         {"@module", std::string("shadowed")},
                         {"mid", std::string("shared value")}};
  const Fields more = {{"mid", std::string("own value")}, {"b", std::int64_t{-1}}};
  FieldSet set(shared);
  // Has to remake the stored JSON text along with the value, since records copy that text.
  set.set("a_first", std::int64_t{8});  // replaced, as a later plain field would
  Fields plain = shared;
  plain.emplace_back("a_first", std::int64_t{8});
  for (const Fields* extra : {&more, static_cast<const Fields*>(nullptr)}) {
    const Fields none;
    write(Level::Trace, "sdk.proto", "plain", plain, extra ? *extra : none);
    write(Level::Trace, "sdk.proto", "plain", set, extra ? *extra : none);
  }
  std::vector<std::string> lines = drain();
  ASSERT_EQ(lines.size(), 4u);
  static const std::regex stamp("\"@timestamp\":\"[^\"]*\"");
  // The timestamps are cut out as text and not by parsing, so the comparison still covers key
  // order and escaping.
  for (std::string& line : lines) line = std::regex_replace(line, stamp, "");
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[2], lines[3]);
  EXPECT_NE(lines[0].find("\"mid\":\"own value\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("\"mid\":\"shared value\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[0].find("\"@module\":\"sdk.proto\""), std::string::npos) << lines[0];
}

TEST(RequestIdTest, RandomUuidShape) {
  // The fixed 4 is the version of a random UUID. Its variant sets the top two bits of the fourth
  // group to 10, which leaves 8, 9, a or b as the first digit there.
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newRequestId();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 100 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zelk::logging
