// Random programs over the real runtime: several collections of every kind
// (int and String values, ordered, reversed and random keys, bursts that
// split blocks, removals, replacements, emptied trees), nodes over several
// blocks of their chains, series made by newAt, objects that own series
// inside an index and module variables of every kind. Along the way the
// store is committed, closed and reopened, with a large and with a small
// cache. After every commit each stored record must load through the
// loader's checks and save back to the very same bytes; after every reopen
// each value must equal the reference and each tree must pass the tree check.
#include <mdbx.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "machine/block_format.h"
#include "tests/collections/coll_fixture.h"

extern "C" {
void qv_core_node__new(qv_machine_t *m);
void qv_core_node__resolve(qv_machine_t *m);
void qv_core_node__set(qv_machine_t *m);
void qv_core_nodeList__new(qv_machine_t *m);
void qv_core_nodeList__size(qv_machine_t *m);
void qv_core_nodeList__get(qv_machine_t *m);
void qv_core_nodeList__set(qv_machine_t *m);
void qv_core_nodeList__add(qv_machine_t *m);
void qv_core_nodeList__remove(qv_machine_t *m);
void qv_core_nodeList__removeAll(qv_machine_t *m);
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__newAt(qv_machine_t *m);
void qv_core_nodeTime__size(qv_machine_t *m);
void qv_core_nodeTime__getAt(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__removeAt(qv_machine_t *m);
void qv_core_nodeTime__removeAll(qv_machine_t *m);
void qv_core_nodeIndex__new(qv_machine_t *m);
void qv_core_nodeIndex__size(qv_machine_t *m);
void qv_core_nodeIndex__get(qv_machine_t *m);
void qv_core_nodeIndex__set(qv_machine_t *m);
void qv_core_nodeIndex__remove(qv_machine_t *m);
void qv_core_nodeIndex__removeAll(qv_machine_t *m);
void qv_core_nodeGeo__new(qv_machine_t *m);
void qv_core_nodeGeo__size(qv_machine_t *m);
void qv_core_nodeGeo__get(qv_machine_t *m);
void qv_core_nodeGeo__set(qv_machine_t *m);
void qv_core_nodeGeo__remove(qv_machine_t *m);
void qv_core_nodeGeo__removeAll(qv_machine_t *m);
bool qv_sbi_tree__check(qv_machine_t *machine, uint64_t root_id, uint64_t *values, char *why, uint32_t why_size);
}

namespace coll_test {
namespace {

// Objects that own series inside an index, and module variables of every
// kind, written and read by the language.
const char *kProgram = R"(
enum Color { red; green; blue; }

type Sensor {
  name: String;
  readings: nodeTime<int>;
}

type Thing {
  id: int;
  label: String;
}

var sensors: nodeIndex<String, Sensor>?;
var count: int?;
var ratio: float?;
var flag: bool?;
var label: String?;
var when: time?;
var span: duration?;
var place: geo?;
var color: Color?;
var thing: Thing?;
var numbers: Array<int>?;
var table: Map<String, int>?;
var boxed: node<int>?;
var list: nodeList<int>?;

fn sec(s: int): time { return time::new(s, DurationUnit::seconds); }

fn sensorSet(name: String, t: int, v: int) {
  var s = sensors;
  if (s == null) {
    s = nodeIndex<String, Sensor>::new();
    sensors = s;
  }
  var sn = s.get(name);
  if (sn == null) {
    sn = Sensor { name: name, readings: nodeTime<int>::new() };
    s.set(name, sn);
  }
  sn.readings.setAt(sec(t), v);
}

fn sensorRemoveAt(name: String, t: int) {
  var sn = sensors!!.get(name);
  if (sn != null) { sn.readings.removeAt(sec(t)); }
}

fn sensorRemove(name: String) { sensors!!.remove(name); }

fn sensorCount(): int {
  if (sensors == null) { return 0; }
  return sensors!!.size();
}

// -1 when there is no such sensor.
fn sensorSize(name: String): int {
  if (sensors == null) { return -1; }
  var sn = sensors!!.get(name);
  if (sn == null) { return -1; }
  if (sn.name != name) { return -2; }
  return sn.readings.size();
}

fn sensorGet(name: String, t: int): int? {
  return sensors!!.get(name)!!.readings.getAt(sec(t));
}

fn setVars(n: int) {
  count = n;
  ratio = n * 0.5;
  flag = n % 2 == 0;
  label = "label ${n}";
  when = sec(n);
  span = duration::new(n, DurationUnit::minutes);
  place = geo::new((n % 80) * 1.0, (n % 170) * 1.0);
  if (n % 3 == 0) { color = Color::red; } else if (n % 3 == 1) { color = Color::green; } else { color = Color::blue; }
  if (thing == null) { thing = Thing { id: n, label: "thing ${n}" }; } else { thing!!.id = n; thing!!.label = "thing ${n}"; }
  numbers = [n, n + 1, n + 2];
  var m = Map<String, int> {};
  m.set("n", n);
  table = m;
  if (boxed == null) { boxed = node<int>::new(n); } else { boxed!!.set(n); }
  if (list == null) { list = nodeList<int>::new(); }
  list!!.set(n % 50, n);
}

// What setVars(n) left, as one text: "" before the first setVars.
fn vars(): String {
  if (count == null) { return ""; }
  var n = count!!;
  var out = "${n} ${ratio == n * 0.5} ${flag} ${label} ${when!!.to(DurationUnit::seconds)} ${span!!.to(DurationUnit::minutes)}";
  out = out + " ${place == geo::new((n % 80) * 1.0, (n % 170) * 1.0)} ${color} ${thing!!.id} ${thing!!.label}";
  return out + " ${numbers!!.get(2)} ${table!!.get("n")} ${boxed!!.resolve()} ${list!!.get(n % 50)}";
}
)";

enum Kind { kList, kTime, kIndex, kGeo };

// A value of a collection or node: a String's text (a String made at run
// time or a program constant), or an int or enum value with its payload.
struct Val {
  bool text = false;
  bool constant = false;
  uint32_t tag = QV_INT;
  int64_t i = 0;
  std::string s;
  bool operator==(const Val &o) const { return text == o.text && (text ? s == o.s : tag == o.tag && i == o.i); }
};
std::ostream &operator<<(std::ostream &os, const Val &v) {
  return v.text ? os << '"' << v.s << '"' : os << v.i << " tag " << v.tag;
}

struct Coll {
  Kind kind;
  bool texts;       // String values (else int)
  bool text_keys;   // an index keyed by Strings (indexes only)
  V handle;
  std::map<int64_t, Val> ref;  // keys: list index, seconds, int key, geo code
  int64_t next_ordered = 0;    // the next key of an ordered burst
};

struct Node {
  V handle;
  Val value;
};

class StoreProperty : public ::testing::Test {
 protected:
  static World *w;
  Store s;
  Session *x = nullptr;
  std::mt19937_64 rng;
  std::vector<Coll> colls;
  std::vector<Node> nodes;
  std::map<std::string, std::map<int64_t, int64_t>> sensors;
  int64_t vars_n = -1;
  uint64_t records_checked = 0;

  static void SetUpTestSuite() { w = new World(kProgram); }
  static void TearDownTestSuite() {
    delete w;
    w = nullptr;
  }
  void TearDown() override { delete x; }

  void begin(uint64_t seed, uint64_t cache) {
    ASSERT_TRUE(w->ok) << w->error;
    rng.seed(seed);
    x = new Session(*w, s, cache);
    x->start();
  }

  uint64_t rnd(uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool chance(uint32_t percent) { return rnd(100) < percent; }

  // ---- calling natives with our values ----

  // Our value as an argument; a String is made for the call and kept in
  // `made` until the call is over.
  V arg(const Val &v, std::vector<qv_object_t *> &made) {
    if (!v.text) return V{(uint64_t)v.i, v.tag};
    if (v.constant) {
      uint32_t sym = qv_program__resolve_symbol(&w->p, v.s.data(), (uint32_t)v.s.size());
      EXPECT_NE(sym, 0u) << v.s;
      return Obj((const qv_object_t *)qv_program__get_symbol(&w->p, sym));
    }
    qv_object_t *o = x->str(v.s);
    made.push_back(o);
    return Obj(o);
  }
  // The argument of a key in the collection's own key type.
  V key_arg(const Coll &c, int64_t k, std::vector<qv_object_t *> &made) {
    if (c.text_keys) {
      Val v;
      v.text = true;
      v.s = "key " + std::to_string(k);
      return arg(v, made);
    }
    switch (c.kind) {
      case kTime:
        return Time(k * 1000000);
      case kGeo:
        return Geo((uint64_t)k);
      default:
        return Int(k);
    }
  }
  // A native call that must succeed. The result comes back as our value
  // (null as INT64_MIN), its text read before its reference is given up.
  Val call(qv_native_fn fn, V self, std::vector<V> args, std::vector<qv_object_t *> &made) {
    V r = args.empty()       ? x->callv(fn, self, {})
          : args.size() == 1 ? x->callv(fn, self, {args[0]})
                             : x->callv(fn, self, {args[0], args[1]});
    for (qv_object_t *o : made) x->drop(Obj(o));
    made.clear();
    EXPECT_EQ(x->code, 0u) << x->message;
    Val out;
    if (r.tag == QV_OBJECT) {
      out.text = true;
      out.s = Session::text(r);
    } else if (r.tag == QV_NULL) {
      out.i = INT64_MIN;
    } else {
      out.tag = r.tag;
      out.i = (int64_t)r.v;
    }
    x->drop(r);
    return out;
  }
  // fn(handle[, value]).
  Val plain(qv_native_fn fn, V self, const Val *value = nullptr) {
    std::vector<qv_object_t *> made;
    if (value == nullptr) return call(fn, self, {}, made);
    V v = arg(*value, made);
    return call(fn, self, {v}, made);
  }
  // fn(handle, key[, value]).
  Val keyed(qv_native_fn fn, const Coll &c, int64_t k, const Val *value = nullptr) {
    std::vector<qv_object_t *> made;
    V key = key_arg(c, k, made);
    if (value == nullptr) return call(fn, c.handle, {key}, made);
    V v = arg(*value, made);
    return call(fn, c.handle, {key, v}, made);
  }

  // Strings made at run time, now and then a String constant of the
  // program; ints, now and then an enum value of the program or the core.
  Val value_for(bool texts) {
    static const char *constants[] = {"sensorSet", "readings", "Sensor", "thing", "label"};
    static const char *enums[] = {"project.Color", "core.DurationUnit", "core.SamplingMode"};
    Val v;
    if (texts) {
      v.text = true;
      v.constant = chance(15);
      if (v.constant)
        v.s = constants[rnd(5)];
      else
        v.s = "value " + std::to_string(rng() % 100000) + std::string(rnd(40), 'x');
    } else if (chance(10)) {
      v.tag = QV_ENUM;
      v.i = (int64_t)((rnd(3) << 32) | w->type(enums[rnd(3)]));
    } else {
      v.i = (int64_t)rng();
      if (v.i == INT64_MIN) v.i = 0;
    }
    return v;
  }

  // ---- the operations ----

  void new_collection(Kind kind, bool texts, bool text_keys) {
    static const qv_native_fn makers[] = {qv_core_nodeList__new, qv_core_nodeTime__new, qv_core_nodeIndex__new,
                                          qv_core_nodeGeo__new};
    Coll c{kind, texts, text_keys, {}, {}, 0};
    c.handle = x->callv(makers[kind], Null(), {});
    ASSERT_EQ(x->code, 0u) << x->message;
    colls.push_back(c);
  }
  // A series made by newAt, holding one value from the start.
  void new_at() {
    Coll c{kTime, false, false, {}, {}, 0};
    int64_t t = (int64_t)rnd(100000) - 50000;
    Val v = value_for(false);
    c.handle = x->callv(qv_core_nodeTime__newAt, Null(), {Time(t * 1000000), V{(uint64_t)v.i, v.tag}});
    ASSERT_EQ(x->code, 0u) << x->message;
    ASSERT_EQ(c.handle.tag, (uint32_t)QV_NODE_TIME);
    c.ref[t] = v;
    colls.push_back(c);
  }

  void put(Coll &c, int64_t k) {
    Val v = value_for(c.texts);
    static const qv_native_fn setters[] = {qv_core_nodeList__set, qv_core_nodeTime__setAt, qv_core_nodeIndex__set,
                                           qv_core_nodeGeo__set};
    Val r = keyed(setters[c.kind], c, k, &v);
    EXPECT_EQ(r, v) << "set returns its value";
    c.ref[k] = v;
  }
  void add(Coll &c) {
    Val v = value_for(c.texts);
    plain(qv_core_nodeList__add, c.handle, &v);
    int64_t k = c.ref.empty() ? 0 : c.ref.rbegin()->first + 1;
    c.ref[k] = v;
  }
  void remove(Coll &c, int64_t k) {
    static const qv_native_fn removers[] = {qv_core_nodeList__remove, qv_core_nodeTime__removeAt,
                                            qv_core_nodeIndex__remove, qv_core_nodeGeo__remove};
    keyed(removers[c.kind], c, k);
    c.ref.erase(k);
  }
  void remove_all(Coll &c) {
    static const qv_native_fn all[] = {qv_core_nodeList__removeAll, qv_core_nodeTime__removeAll,
                                       qv_core_nodeIndex__removeAll, qv_core_nodeGeo__removeAll};
    plain(all[c.kind], c.handle);
    c.ref.clear();
  }
  int64_t existing_key(const Coll &c) {
    auto it = c.ref.begin();
    std::advance(it, (long)rnd(c.ref.size()));
    return it->first;
  }

  // A burst of changes on one collection, its keys from one pattern.
  void burst(Coll &c) {
    const uint32_t n = (uint32_t)(chance(20) ? 200 + rnd(2500) : 1 + rnd(60));
    const uint32_t pattern = (uint32_t)rnd(5);
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t what = (uint32_t)rnd(100);
      if (what < 12 && !c.ref.empty()) {
        remove(c, existing_key(c));
      } else if (what < 15) {
        // A key that is most likely absent.
        remove(c, (int64_t)rnd(1u << 30) + 5000000);
      } else if (what < 22 && !c.ref.empty()) {
        put(c, existing_key(c));  // a replacement
      } else if (c.kind == kList && pattern == 0) {
        add(c);
      } else {
        int64_t k;
        switch (pattern) {
          case 0:  // ascending
            k = c.next_ordered++;
            break;
          case 1:  // descending
            k = 1000000 - c.next_ordered++;
            break;
          case 2:  // random in a narrow range: many replacements
            k = (int64_t)rnd(300) - 100;
            break;
          case 3:  // random in a wide range, negative too
            k = (int64_t)rnd(1u << 24) - (1 << 23);
            break;
          default:  // a regular stride from a random start
            k = (int64_t)(c.next_ordered++ * 60) + 7;
            break;
        }
        if (c.kind == kGeo && k < 0) k = -k;
        put(c, k);
      }
    }
    if (chance(3)) remove_all(c);
    if (chance(4)) {
      // Empty it by removals: the root stays, with no values.
      while (!c.ref.empty()) remove(c, c.ref.begin()->first);
    }
  }

  void new_node(bool text) {
    Val v = value_for(text);
    Node n;
    n.value = v;
    std::vector<qv_object_t *> made;
    n.handle = x->callv(qv_core_node__new, Null(), {arg(v, made)});
    for (qv_object_t *o : made) x->drop(Obj(o));
    ASSERT_EQ(x->code, 0u) << x->message;
    ASSERT_EQ(n.handle.tag, (uint32_t)QV_NODE);
    nodes.push_back(n);
  }
  void set_node(Node &n) {
    Val v = value_for(n.value.text);
    plain(qv_core_node__set, n.handle, &v);
    n.value = v;
  }

  void sensor_ops() {
    const uint32_t n = 1 + (uint32_t)rnd(150);
    for (uint32_t i = 0; i < n; i++) {
      std::string name = "sensor " + std::to_string(rnd(60));
      const uint32_t what = (uint32_t)rnd(100);
      if (what < 3 && sensors.count(name)) {
        run("sensorRemove", {str(name)});
        sensors.erase(name);
      } else if (what < 12 && sensors.count(name) && !sensors[name].empty()) {
        auto &r = sensors[name];
        auto it = r.begin();
        std::advance(it, (long)rnd(r.size()));
        run("sensorRemoveAt", {str(name), Int(it->first)});
        r.erase(it);
      } else {
        int64_t t = chance(50) ? (int64_t)sensors[name].size() * 10 : (int64_t)rnd(5000);
        int64_t v = (int64_t)rnd(1u << 20);
        run("sensorSet", {str(name), Int(t), Int(v)});
        sensors[name][t] = v;
      }
    }
  }

  // Runs a function of the program; String arguments are given up after.
  V run(const std::string &fn, std::initializer_list<V> args = {}) {
    V r = x->run(fn, args);
    EXPECT_EQ(x->code, 0u) << fn << ": " << x->message;
    for (const V &a : args) x->drop(a);
    return r;
  }
  V str(const std::string &t) { return Obj(x->str(t)); }

  // One step of a random program.
  void step() {
    const uint32_t what = (uint32_t)rnd(100);
    if (what < 55 && !colls.empty()) {
      burst(colls[rnd(colls.size())]);
    } else if (what < 65) {
      // Enough nodes of one kind to start further blocks of their chains.
      bool text = chance(40);
      uint32_t n = (uint32_t)(text ? 1 + rnd(120) : 1 + rnd(700));
      for (uint32_t i = 0; i < n; i++) new_node(text);
    } else if (what < 70 && !nodes.empty()) {
      for (uint32_t i = 0; i < 20; i++) set_node(nodes[rnd(nodes.size())]);
    } else if (what < 74) {
      // Series by newAt between collections by new: the slot blocks hold
      // slot indexes and zeros as keys.
      uint32_t n = (uint32_t)(chance(20) ? 300 + rnd(700) : 1 + rnd(10));
      for (uint32_t i = 0; i < n; i++) {
        if (chance(50))
          new_at();
        else
          new_collection(kTime, false, false);
      }
    } else if (what < 77) {
      Kind kind = (Kind)rnd(4);
      new_collection(kind, chance(40), kind == kIndex && chance(50));
    } else if (what < 92) {
      sensor_ops();
    } else {
      vars_n = (int64_t)rnd(1000000);
      run("setVars", {Int(vars_n)});
    }
  }

  // ---- the checks ----

  std::string expected_vars() const {
    if (vars_n < 0) return "";
    const int64_t n = vars_n;
    static const char *colors[] = {"red", "green", "blue"};
    std::string out = std::to_string(n) + " true " + (n % 2 == 0 ? "true" : "false") + " label " +
                      std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(n) + " true ";
    out += std::string("{\"_type\":\"project.Color\",\"field\":\"") + colors[n % 3] + "\"}";
    out += " " + std::to_string(n) + " thing " + std::to_string(n) + " " + std::to_string(n + 2) + " " +
           std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(n);
    return out;
  }

  // The root block id of a collection's tree (0 when its slot holds none).
  uint64_t root_of(V handle) {
    EXPECT_TRUE(qv_machine_load(x->m, handle.v >> 12));
    qv_block_t *slots = x->m->loaded_block;
    const qv_sbi_entry_t e = slots->payload[handle.v & 0xfff];
    qv_cache__release(x->m, slots);
    return e.tag == QV_BLOCK_REF ? e.value : 0;
  }

  // Every value equals the reference; every tree passes the tree check.
  void verify(const char *when) {
    SCOPED_TRACE(when);
    static const qv_native_fn sizes[] = {qv_core_nodeList__size, qv_core_nodeTime__size, qv_core_nodeIndex__size,
                                         qv_core_nodeGeo__size};
    static const qv_native_fn getters[] = {qv_core_nodeList__get, qv_core_nodeTime__getAt, qv_core_nodeIndex__get,
                                           qv_core_nodeGeo__get};
    for (size_t ci = 0; ci < colls.size(); ci++) {
      Coll &c = colls[ci];
      SCOPED_TRACE("collection " + std::to_string(ci) + " kind " + std::to_string(c.kind));
      EXPECT_EQ(plain(sizes[c.kind], c.handle).i, (int64_t)c.ref.size());
      for (auto &[k, v] : c.ref) {
        Val got = keyed(getters[c.kind], c, k);
        if (!(got == v)) {
          ADD_FAILURE() << "key " << k << ": " << got << " stored, " << v << " expected";
          break;
        }
      }
      EXPECT_EQ(keyed(getters[c.kind], c, 9000000007).i, INT64_MIN) << "an absent key";
      if (uint64_t root = root_of(c.handle)) {
        char why[200] = "";
        uint64_t values = 0;
        EXPECT_TRUE(qv_sbi_tree__check(x->m, root, &values, why, sizeof why)) << why;
        if (c.kind != kIndex) {
          EXPECT_EQ(values, c.ref.size()) << "values in the tree";
        }
      }
    }
    for (size_t i = 0; i < nodes.size(); i++) {
      Val got = plain(qv_core_node__resolve, nodes[i].handle);
      if (!(got == nodes[i].value)) {
        ADD_FAILURE() << "node " << i << ": " << got << " stored, " << nodes[i].value << " expected";
        break;
      }
    }
    EXPECT_EQ(run("sensorCount").v, sensors.size());
    for (auto &[name, readings] : sensors) {
      V n = run("sensorSize", {str(name)});
      EXPECT_EQ((int64_t)n.v, (int64_t)readings.size()) << name;
      for (auto &[t, v] : readings) {
        V got = run("sensorGet", {str(name), Int(t)});
        if (got.tag != QV_INT || (int64_t)got.v != v) {
          ADD_FAILURE() << name << " at " << t << ": " << (int64_t)got.v << " stored, " << v << " expected";
          break;
        }
      }
    }
    V text = x->run("vars");
    EXPECT_EQ(x->code, 0u) << x->message;
    EXPECT_EQ(Session::text(text), expected_vars());
  }

  // Every record of the committed store loads through the loader's checks
  // and saves back to the bytes it was read from.
  void check_records() {
    qv_machine_t *m = x->m;
    qv_block_columns_t cols{m->codec.keys, m->codec.tags, m->codec.values, m->codec.counts};
    MDBX_txn *txn = nullptr;
    ASSERT_EQ(mdbx_txn_begin(s.env, nullptr, MDBX_TXN_RDONLY, &txn), MDBX_SUCCESS);
    MDBX_cursor *cur = nullptr;
    ASSERT_EQ(mdbx_cursor_open(txn, s.dbi, &cur), MDBX_SUCCESS);
    MDBX_val key, data;
    qv_buffer_t out{};  // one stream for every record saved again
    int rc = mdbx_cursor_get(cur, &key, &data, MDBX_FIRST);
    uint32_t failures = 0;
    while (rc == MDBX_SUCCESS && failures < 5) {
      uint64_t id;
      memcpy(&id, key.iov_base, 8);
      if (id != 0) {
        std::vector<uint8_t> stored((uint8_t *)data.iov_base, (uint8_t *)data.iov_base + data.iov_len);
        qv_buffer_t view{};
        view.data = view.cursor = stored.data();
        view.capacity = (uint32_t)stored.size();
        const char *why = nullptr;
        qv_block_t *b = qv_block_format__load(&view, &w->p, &cols, id, m, &why);
        if (b == nullptr) {
          ADD_FAILURE() << "block " << id << " refused: " << why;
          failures++;
        } else {
          EXPECT_EQ((size_t)(view.cursor - view.data), stored.size()) << "block " << id << " read whole";
          out.cursor = out.data;
          qv_block_format__save(b, &out, &w->p, &cols, (qv_sbi_entry_t *)m->scratch);
          std::vector<uint8_t> again(out.data, out.cursor);
          if (again != stored) {
            ADD_FAILURE() << "block " << id << " saves into other bytes (" << again.size() << " for "
                          << stored.size() << ")";
            failures++;
          }
          qv_block__free(b, m);
          records_checked++;
        }
      }
      rc = mdbx_cursor_get(cur, &key, &data, MDBX_NEXT);
    }
    qv_free_tls(out.data, out.capacity);
    mdbx_cursor_close(cur);
    mdbx_txn_abort(txn);
  }

  void commit_and_check() {
    ASSERT_TRUE(x->stop());
    const uint64_t before = records_checked;
    check_records();
    stored = records_checked - before;
  }
  uint64_t stored = 0;  // records of the store at the last commit
  // Whether the cache held at most half of the stored blocks right after
  // a check that reads them all: it gave blocks up on the way.
  bool evicted = false;

  // The whole program: steps, commits, reopenings and checks.
  void program(uint64_t seed, uint64_t cache, uint32_t rounds, uint32_t steps, bool evicts) {
    begin(seed, cache);
    for (int k = 0; k < 4; k++) new_collection((Kind)k, false, false);
    for (int k = 0; k < 4; k++) new_collection((Kind)k, true, k == kIndex);
    for (uint32_t r = 0; r < rounds && !HasFailure(); r++) {
      for (uint32_t i = 0; i < steps; i++) step();
      if (r % 3 == 1) verify("before the commit");
      commit_and_check();
      if (HasFailure()) return;
      if (r % 2 == 0) {
        qv_cache__empty(&x->m->cache, x->m);
        s.reopen();
      }
      x->start();
      verify("after the commit");
      if (x->m->cache.used * 2 < stored) evicted = true;
    }
    EXPECT_GT(records_checked, 0u);
    if (evicts) {
      EXPECT_TRUE(evicted) << "the cache is meant to give blocks up on the way";
    }
  }
};

World *StoreProperty::w = nullptr;

TEST_F(StoreProperty, RandomProgramsWithALargeCache) { program(15, 256ull << 20, 8, 40, false); }

TEST_F(StoreProperty, RandomProgramsWithASmallCache) { program(1515, 4ull << 20, 8, 40, true); }

}  // namespace
}  // namespace coll_test
