/*
 * Pins the rules for labels, paths and names, and what is derived from them: text forms, MAC
 * addresses, block names and file paths. A label is checked and lower-cased first, a path is a
 * sequence of labels, and a name is a path with an optional final label. The last part tests
 * connection counters that report through the metrics module. The temporary directory and the
 * metrics reporter are global, so the two fixtures set them before each test and put them back
 * afterwards.
 */
#include "vmm_core/name.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "metrics.hpp"
#include "vmm_core/paths.hpp"

namespace vmm_core {
namespace {

// The path error is this same text behind "invalid path: ", so the two constants must change
// together.
constexpr const char* label_error = "invalid label (only [a-zA-Z0-9-.] allowed, 1 to 63 chars)";
constexpr const char* path_error =
    "invalid path: invalid label (only [a-zA-Z0-9-.] allowed, 1 to 63 chars)";

// The three helpers unwrap the parse result directly and are meant for texts known to be valid;
// tests of bad input call of_string themselves.
Label label(std::string_view text) { return Label::of_string(text).value(); }
Path path(std::string_view text) { return Path::of_string(text).value(); }
Name name(std::string_view text) { return Name::of_string(text).value(); }

// Turns success and failure into one string, so a table can list good and bad inputs side by side.
std::string result_text(const Result<Name>& r) { return r ? r->to_string() : "error: " + r.error(); }

// A hyphen may end a label but not begin it, dots may stand alone, and 63 characters is the
// longest length accepted. Upper case is accepted and stored as lower case.
TEST(Label, AcceptsAndLowerCases) {
  const struct {
    std::string text;
    std::string stored;
  } cases[] = {
      {"web01", "web01"}, {"WEB01", "web01"}, {"a-", "a-"},   {".", "."},
      {"..", ".."},       {"0", "0"},         {"A.b-C", "a.b-c"},
      {std::string(63, 'X'), std::string(63, 'x')},
  };
  for (const auto& c : cases) {
    auto l = Label::of_string(c.text);
    ASSERT_TRUE(l) << c.text;
    EXPECT_EQ(l->to_string(), c.stored);
    EXPECT_TRUE(Label::valid(c.text));
  }
}

// Each bad text gives the same message, whatever the cause. The last one has a NUL in the middle
// and passes its length explicitly; without that it would shrink to "a", which is valid.
TEST(Label, RefusesBadTexts) {
  for (std::string text : {std::string(), std::string(64, 'a'), std::string("-a"), std::string("a_b"),
                           std::string("a/b"), std::string("a:b"), std::string("a b"),
                           std::string("\xc3\xa9"), std::string("a\0b", 3)}) {
    auto l = Label::of_string(text);
    ASSERT_FALSE(l) << text;
    EXPECT_EQ(l.error(), label_error);
    EXPECT_FALSE(Label::valid(text));
  }
}

// Labels compare by byte value, so '.' (0x2e) comes before '0' (0x30), and digits come before
// letters. Equality is tested on the stored lower-case form.
TEST(Label, OrdersByBytes) {
  EXPECT_LT(label("a"), label("b"));
  EXPECT_LT(label("a"), label("aa"));
  EXPECT_LT(label("9"), label("a"));
  EXPECT_LT(label("."), label("0"));
  EXPECT_EQ(label("Web"), label("web"));
}

// One leading colon is optional, so ":a" and "a" are the same path, and the empty text is the
// root.
TEST(Path, ParsesTexts) {
  const struct {
    std::string text;
    std::vector<std::string> labels;
  } cases[] = {
      {"", {}}, {"a", {"a"}}, {":a", {"a"}}, {"Tenant:Dev", {"tenant", "dev"}}, {":a:b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto p = Path::of_string(c.text);
    ASSERT_TRUE(p) << c.text;
    std::vector<std::string> got;
    for (const Label& l : p->to_labels()) got.push_back(l.to_string());
    EXPECT_EQ(got, c.labels) << c.text;
  }
}

// Only the first piece may be empty. ":" splits into two empty pieces and the second is refused,
// although the empty text itself is accepted as the root.
TEST(Path, RefusesEmptyPiecesExceptTheFirst) {
  for (std::string_view text : {":", "::", "a:", "a::b", "::a", "a_b", "a:-b"}) {
    auto p = Path::of_string(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error(), path_error);
  }
}

TEST(Path, Operations) {
  EXPECT_EQ(Path::root().to_string(), "");
  EXPECT_TRUE(Path::root().is_root());
  EXPECT_FALSE(path("a").is_root());
  EXPECT_EQ(path("tenant:dev").to_string(), "tenant:dev");
  // The root is its own parent, so a loop that walks upwards must test is_root to end.
  EXPECT_EQ(Path::root().parent(), Path::root());
  EXPECT_EQ(path("a:b").parent(), path("a"));
  EXPECT_EQ(path("a").parent(), Path::root());
  EXPECT_EQ(path("a").append(label("b")), path("a:b"));
  EXPECT_EQ(Path::root().append(label("b")), Path::of_label(label("b")));
}

// Paths compare label by label, and a path sorts before those that extend it. "a:z" comes before
// "b" because the first label already decides.
TEST(Path, ProperPrefixOrdersFirst) {
  EXPECT_LT(Path::root(), path("a"));
  EXPECT_LT(path("a"), path("a:b"));
  EXPECT_LT(path("a:z"), path("b"));
  EXPECT_LT(path("a:b"), path("a:c"));
  EXPECT_NE(path("a"), path("a:b"));
}

// A trailing colon makes the whole text a path without a label; otherwise the last piece is the
// label. This also picks the error: "a::" loses its final colon, leaving the bad path "a:", and
// reports the path error, while "a::b" has a label and reports "invalid name". A lone ":" is the
// root, but the empty text is refused.
TEST(Name, ParsesTexts) {
  const struct {
    std::string text;
    std::string expected;  // the name's text form, or "error: " and the message
  } cases[] = {
      {"web01", ":web01"},
      {"WEB01", ":web01"},
      {":web01", ":web01"},
      {"tenant:dev:web01", "tenant:dev:web01"},
      {"a:b", "a:b"},
      {"a:b:", "a:b:"},
      {":a:b:", "a:b:"},
      {"a:", "a:"},
      {":", ":"},
      {"", "error: empty name"},
      {"::", std::string("error: ") + path_error},
      {"a::", std::string("error: ") + path_error},
      {"a_b:", std::string("error: ") + path_error},
      {"a::b", "error: invalid name"},
      {"a:b_c", "error: invalid name"},
      {"::a", "error: invalid name"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(Name::of_string(c.text)), c.expected) << c.text;
}

TEST(Name, FieldsOfParsedNames) {
  const Name with_label = name("a:b");
  EXPECT_EQ(with_label.path(), path("a"));
  EXPECT_EQ(with_label.name(), label("b"));
  const Name path_only = name("a:b:");
  EXPECT_EQ(path_only.path(), path("a:b"));
  EXPECT_FALSE(path_only.name());
  EXPECT_TRUE(name(":").is_root());
  EXPECT_EQ(name(":"), Name::root());
  EXPECT_FALSE(name(":a").is_root());
  EXPECT_FALSE(name("a:").is_root());
  // The two names hold the same labels in the same order, yet differ because in one of them the
  // last label belongs to the path.
  EXPECT_NE(name("a:b"), name("a:b:"));
}

// Printing a name and parsing it again must give an equal name. This holds because the trailing
// colon records whether there is a label.
TEST(Name, TextFormRoundTrips) {
  for (const Name& n : {Name::root(), name("u"), name("a:"), name("a:b:c"), name("a:b:c:"),
                        Name::make(Path::root(), label("x"))}) {
    EXPECT_EQ(Name::of_string(n.to_string()).value(), n) << n.to_string();
  }
}

// The label sequence is the same for "a:b" and "a:b:", so it cannot serve to tell the two names
// apart. The root gives an empty sequence.
TEST(Name, KeySequenceIgnoresWhereTheLabelSits) {
  EXPECT_EQ(name("a:b").to_labels(), name("a:b:").to_labels());
  EXPECT_EQ(name("a:b").to_labels(), (std::vector<Label>{label("a"), label("b")}));
  EXPECT_TRUE(Name::root().to_list().empty());
}

TEST(Name, PrintsInBrackets) {
  EXPECT_EQ(fmt::format("{}", name("tenant:dev:web01")), "[unikernel: tenant:dev:web01]");
  EXPECT_EQ(fmt::format("{}", name("web01")), "[unikernel: :web01]");
  EXPECT_EQ(fmt::format("{}", name("tenant:dev:")), "[unikernel: tenant:dev:]");
  EXPECT_EQ(fmt::format("{}", Name::root()), "[unikernel: :]");
}

// The last element becomes the label and those before it the path, so a list cannot give a name
// that is only a path. Elements are not split at colons: "a:b" as one element is a bad label.
TEST(Name, OfList) {
  EXPECT_EQ(result_text(Name::of_list({"A", "b"})), "a:b");
  EXPECT_EQ(result_text(Name::of_list({"u"})), ":u");
  EXPECT_EQ(result_text(Name::of_list({})), "error: empty name");
  EXPECT_EQ(result_text(Name::of_list({"a", ""})), "error: invalid name");
  EXPECT_EQ(result_text(Name::of_list({"a:b"})), "error: invalid name");
}

// Dropping the path moves the label under the root, and dropping the label leaves the path. Where
// nothing remains, the result is the root.
TEST(Name, DropPathAndLabel) {
  EXPECT_EQ(name("a:b:c").drop_path(), name(":c"));
  EXPECT_EQ(name("a:b:").drop_path(), Name::root());
  EXPECT_EQ(name("a:b:c").drop_label(), name("a:b:"));
  EXPECT_EQ(name("c").drop_label(), Name::root());
}

// Labels are removed from the front of the path and the final label is kept. From "a:b:c" the
// prefix "a" leaves "b:c", and the root prefix changes nothing.
TEST(Name, DropPrefix) {
  EXPECT_EQ(name("a:b:c").drop_prefix_exn(path("a:b")), name(":c"));
  EXPECT_EQ(name("a:b:").drop_prefix_exn(path("a:b")), Name::root());
  EXPECT_EQ(name("a:b:c").drop_prefix_exn(path("a")), name("b:c"));
  EXPECT_EQ(name("a:b:c:").drop_prefix_exn(path("a")), name("b:c:"));
  EXPECT_EQ(name("a:b").drop_prefix_exn(Path::root()), name("a:b"));
}

// Two messages separate the causes: a prefix with more labels than the path is "shorter", and one
// that fits but differs is "not a prefix". ":c" has an empty path, so even the one-label prefix
// "a" is too long for it.
TEST(Name, DropPrefixRefusesNonPrefixes) {
  const struct {
    std::string name;
    std::string prefix;
    std::string message;
  } cases[] = {
      {"a:b:c", "a:b:c", "p is shorter than p'"},  // the final label is not part of the path
      {":c", "a", "p is shorter than p'"},
      {"a:b:c", "a:x", "p' is not a prefix of p"},
      {"a:b:c", "b", "p' is not a prefix of p"},
  };
  for (const auto& c : cases) {
    try {
      (void)name(c.name).drop_prefix_exn(path(c.prefix));
      // Reached only when nothing was thrown; without it a wrongly accepted prefix would pass
      // unnoticed.
      ADD_FAILURE() << c.name << " without " << c.prefix << " did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message.c_str()) << c.name << " without " << c.prefix;
    }
  }
}

// The unikernel's own label is replaced, not extended: "a:b:u" with "data" gives "a:b:data". Two
// unikernels under one path therefore get the same block name for the same label.
TEST(Name, BlockNameUsesThePathOnly) {
  EXPECT_EQ(name("a:b:u").block_name(label("data")), name("a:b:data"));
  EXPECT_EQ(name("u").block_name(label("data")), name(":data"));
}

// Expected bytes: MD5 of the interface directly followed by the text form, e.g. "servicea:u".
TEST(Name, MacIsMd5OfInterfaceAndName) {
  EXPECT_EQ(name("u").mac("service").to_string(), "00:80:41:fa:f8:45");
  EXPECT_EQ(name("u").mac("admin").to_string(), "00:80:41:72:45:b0");
  EXPECT_EQ(name("a:u").mac("service").to_string(), "00:80:41:3b:e5:bb");
  // The name is lower-cased when parsed, so the hashed text is "eth0tenant:web01". As in the cases
  // above, the address starts with 00:80:41 and only the last three bytes differ.
  EXPECT_EQ(name("Tenant:Web01").mac("eth0").to_string(), "00:80:41:6b:46:f3");
}

// Gives each test a known temporary directory. The old value is saved before the change and
// restored even after a failed check, so tests outside the fixture still see the initial
// directory.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tmpdir();
    set_tmpdir("/run/x");
  }
  void TearDown() override { set_tmpdir(saved_); }

 private:
  std::string saved_;
};

// File names use the text form unchanged, so a name under the root gives a file that begins with a
// colon, such as ":web01.img".
TEST_F(Files, ImageAndFifoKeepTheColons) {
  EXPECT_EQ(name("a:b").image_file(), "/run/x/a:b.img");
  EXPECT_EQ(name("web01").image_file(), "/run/x/:web01.img");
  EXPECT_EQ(name("u").fifo_file(), "/run/x/fifo/:u");
  EXPECT_EQ(name("tenant:web01").fifo_file(), "/run/x/fifo/tenant:web01");
}

TEST_F(Files, SocketsLiveInUtil) {
  EXPECT_EQ(socket_path(Service::Vmmd), "/run/x/util/vmmd.sock");
  EXPECT_EQ(socket_path(Service::Console), "/run/x/util/console.sock");
  // The stats socket is called "stat.sock", without the final s of the service name.
  EXPECT_EQ(socket_path(Service::Stats), "/run/x/util/stat.sock");
  EXPECT_EQ(pp_socket(Service::Stats), "socket: /run/x/util/stat.sock");
}

// Paths are built from the directory in force at the time of the call, so a change after start-up
// takes effect at once.
TEST_F(Files, PathsFollowTheCurrentTmpdir) {
  set_tmpdir("/tmp/other");
  EXPECT_EQ(name("u").fifo_file(), "/tmp/other/fifo/:u");
  EXPECT_EQ(socket_path(Service::Vmmd), "/tmp/other/util/vmmd.sock");
}

// Holds only while each test that changes the directory puts it back, as the Files fixture does.
TEST(Tmpdir, StartsNonexisting) { EXPECT_EQ(tmpdir(), "/nonexisting"); }

// Own copy of one report, so a test can inspect it after the reporter call has returned.
struct Point {
  std::string source;
  std::string description;
  std::vector<std::string> tag_keys;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::pair<std::string, std::int64_t>> fields;
};

class ConnectionCounter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback captures the fixture by pointer and must be removed before the fixture is
    // destroyed.
    metrics::set_reporter([this](const metrics::Source& s, const std::vector<metrics::Tag>& tags,
                                 const std::vector<metrics::Field>& fields) {
      Point p{s.name(), s.description(), s.tag_keys(), {}, {}};
      for (const auto& t : tags) p.tags.emplace_back(t.key, t.value);
      // Expects integer fields; std::get throws if a field holds another type.
      for (const auto& f : fields) p.fields.emplace_back(f.key, std::get<std::int64_t>(f.value));
      points_.push_back(std::move(p));
    });
  }
  // Clears both globals: the callback would otherwise point to a destroyed fixture, and reporting
  // left on would break the test that expects silence.
  void TearDown() override {
    metrics::set_enabled(false);
    metrics::set_reporter(nullptr);
  }

  std::vector<Point> points_;
};

// Each event gives one report, sent after the counts are updated. Open, open, close gives active
// 1, 2, 1 and total 1, 2, 2: closing lowers the active count but never the total.
TEST_F(ConnectionCounter, ReportsActiveThenTotal) {
  metrics::set_enabled(true);
  Connection_counter counter = conn_metrics("unix");
  counter(Connection_counter::Event::Open);
  counter(Connection_counter::Event::Open);
  counter(Connection_counter::Event::Close);
  EXPECT_EQ(counter.active(), 1);
  EXPECT_EQ(counter.total(), 2);
  ASSERT_EQ(points_.size(), 3u);
  const Point& last = points_.back();
  EXPECT_EQ(last.source, "connections");
  EXPECT_EQ(last.description, "connection statistics");
  EXPECT_EQ(last.tag_keys, std::vector<std::string>{"kind"});
  EXPECT_EQ(last.tags, (std::vector<std::pair<std::string, std::string>>{{"kind", "unix"}}));
  EXPECT_EQ(last.fields, (std::vector<std::pair<std::string, std::int64_t>>{{"active", 1}, {"total", 2}}));
  EXPECT_EQ(points_[1].fields, (std::vector<std::pair<std::string, std::int64_t>>{{"active", 2}, {"total", 2}}));
}

// Reporting is never enabled here, yet the counts still advance: open, close, open leaves 1 active
// of 2 in total, with no point recorded.
TEST_F(ConnectionCounter, CountsSilentlyWhenReportingIsOff) {
  Connection_counter counter = conn_metrics("fifo");
  counter(Connection_counter::Event::Open);
  counter(Connection_counter::Event::Close);
  counter(Connection_counter::Event::Open);
  EXPECT_EQ(counter.active(), 1);
  EXPECT_EQ(counter.total(), 2);
  EXPECT_TRUE(points_.empty());
}

TEST_F(ConnectionCounter, KindsAreIndependent) {
  metrics::set_enabled(true);
  Connection_counter fifo = conn_metrics("fifo");
  Connection_counter vmmapi = conn_metrics("vmmapi");
  fifo(Connection_counter::Event::Open);
  vmmapi(Connection_counter::Event::Open);
  vmmapi(Connection_counter::Event::Open);
  EXPECT_EQ(fifo.total(), 1);
  EXPECT_EQ(vmmapi.total(), 2);
  ASSERT_EQ(points_.size(), 3u);
  EXPECT_EQ(points_[0].tags.at(0).second, "fifo");
  EXPECT_EQ(points_[2].tags.at(0).second, "vmmapi");
  // Two of the three opens belong to "vmmapi", so its last report says 2 and not 3.
  EXPECT_EQ(points_[2].fields, (std::vector<std::pair<std::string, std::int64_t>>{{"active", 2}, {"total", 2}}));
}

}  // namespace
}  // namespace vmm_core
