// A client may send any node handle: a handle of one kind of collection,
// or a node's, that names a slot of another kind is refused with a clear
// error, whatever the size of the collection and before as well as after
// the server is restarted (blocks read from the store carry no type), and
// the named collection keeps what it held.
#include "server_fixture.h"

using namespace server_test;

namespace {

const char kProject[] = R"(var lists: Array<nodeList<String>>?;
var series: Array<nodeTime<int>>?;
var indexes: Array<nodeIndex<int, int>>?;
var places: Array<nodeGeo<int>>?;
var boxes: Array<node<int>>?;

@expose
@permission("public")
@write
fn setup(n: int): Array<any?> {
  var l = nodeList<String>::new();
  var t = nodeTime<int>::new();
  var i = nodeIndex<int, int>::new();
  var g = nodeGeo<int>::new();
  var start = time::parse("2024-01-01T00:00:00Z");
  for (var k = 0; k < n; k++) {
    l.add("a");
    t.setAt(start + duration::new(k, DurationUnit::seconds), k);
    i.set(k, k);
    g.set(geo::new(-80.0 + k * 0.01, 10.0), k);
  }
  var b = node<int>::new(n);
  lists = [l];
  series = [t];
  indexes = [i];
  places = [g];
  boxes = [b];
  return [l, t, i, g, b];
}

@expose
@permission("public")
@write
fn stamp(t: nodeTime<int>): int {
  t.setAt(time::parse("2030-01-01T00:00:00Z"), 1);
  return t.size();
}

@expose
@permission("public")
fn latest(t: nodeTime<int>): int? {
  return *t;
}

@expose
@permission("public")
@write
fn push(l: nodeList<String>): int {
  l.add("b");
  return l.size();
}

@expose
@permission("public")
@write
fn put(i: nodeIndex<int, int>): int {
  i.set(-1, 1);
  return i.size();
}

@expose
@permission("public")
@write
fn place(g: nodeGeo<int>): int {
  g.set(geo::new(80.0, 80.0), 1);
  return g.size();
}

@expose
@permission("public")
fn open(b: node<int>): int? {
  return *b;
}

@expose
@permission("public")
fn sizes(): Array<int> {
  return [lists!!.get(0).size(), series!!.get(0).size(), indexes!!.get(0).size(), places!!.get(0).size(), *boxes!!.get(0)];
}
)";

// The "ref" texts of the handles an answer holds, in order.
std::vector<std::string> refs_of(const std::string &body) {
  std::vector<std::string> refs;
  const std::string mark = "\"ref\":\"";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    refs.push_back(body.substr(from, body.find('"', from) - from));
  }
  return refs;
}

struct Receiver {
  const char *path;
  const char *type;  // the JSON type name of its parameter
};

// setup's results in order: nodeList, nodeTime, nodeIndex, nodeGeo, node.
const Receiver kReceivers[] = {{"/push", "core.nodeList"},
                               {"/stamp", "core.nodeTime"},
                               {"/put", "core.nodeIndex"},
                               {"/place", "core.nodeGeo"},
                               {"/open", "core.node"}};

class ForgedHandle : public ::testing::Test {
 protected:
  Served s{kProject};

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  }

  Response send(const Receiver &to, const std::string &ref) {
    return s.call(to.path, std::string("[{\"_type\":\"") + to.type + "\",\"ref\":\"" + ref + "\"}]");
  }

  // Every handle sent as every other kind is refused and changes nothing.
  void check_refused(const std::vector<std::string> &refs, const std::string &sizes, const std::string &when) {
    ASSERT_EQ(refs.size(), 5u);
    for (size_t from = 0; from < refs.size(); from++) {
      for (size_t to = 0; to < refs.size(); to++) {
        if (from == to) continue;
        const std::string what = when + ": " + kReceivers[from].type + " sent as " + kReceivers[to].type;
        Response r = send(kReceivers[to], refs[from]);
        EXPECT_EQ(r.status, 400) << what << ": " << r.body;
        EXPECT_NE(r.body.find("unresolved_ref"), std::string::npos) << what << ": " << r.body;
        EXPECT_NE(r.body.find("the node handle names no"), std::string::npos) << what << ": " << r.body;
      }
      // A time series read through the handle of another collection.
      if (from != 1) {
        Response r = s.call("/latest", "[{\"_type\":\"core.nodeTime\",\"ref\":\"" + refs[from] + "\"}]");
        EXPECT_EQ(r.status, 400) << when << ": " << kReceivers[from].type << " read as a series: " << r.body;
      }
    }
    EXPECT_EQ(s.call("/sizes", "[]").body, sizes) << when;
  }
};

TEST_F(ForgedHandle, HandlesOfAnotherKindAreRefusedForSmallAndLargeCollections) {
  ASSERT_TRUE(s.start()) << s.log();
  for (int n : {1, 300, 5000}) {
    const std::string when = std::to_string(n) + " values";
    Response made = s.call("/setup", "[" + std::to_string(n) + "]");
    ASSERT_EQ(made.status, 200) << when << ": " << made.body;
    const std::vector<std::string> refs = refs_of(made.body);
    const std::string count = std::to_string(n);
    const std::string sizes = "[" + count + "," + count + "," + count + "," + count + "," + count + "]";
    check_refused(refs, sizes, when);
    EXPECT_EQ(s.stop(), 0);
    ASSERT_TRUE(s.start()) << s.log();
    check_refused(refs, sizes, when + ", restarted");
    // Each handle still works as its own kind.
    const std::string more = std::to_string(n + 1);
    for (size_t i = 0; i < 4; i++)
      EXPECT_EQ(send(kReceivers[i], refs[i]).body, more) << when << ": " << kReceivers[i].type;
    EXPECT_EQ(send(kReceivers[4], refs[4]).body, count) << when;
  }
}

}  // namespace
