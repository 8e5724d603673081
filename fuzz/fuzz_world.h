// What the runtime fuzz targets share: one small program compiled with the
// standard library, given an ABI and linked once per process, a machine over
// it, the check that an input gave back every byte it took, and the writing
// of seed inputs.
//
// A target writes its seeds into the directory named by QV_FUZZ_SEEDS (when
// set) before the corpus is read, so that the fuzzer starts from inputs the
// runtime itself produced.
#ifndef QV_FUZZ_WORLD_H
#define QV_FUZZ_WORLD_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/interpreter.h"
#include "machine/link.h"
#include "qv/abi.h"
#include "qv/buffer.h"
#include "qv/json.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/program.h"

namespace qv_fuzz {

// Typed parameters of every kind a call from outside can carry; Flat is a
// type whose objects a block stores as one column per field.
inline const char kProject[] =
    "enum Color { red; green; blue; }\n"
    "type Inner {\n"
    "  v: int;\n"
    "  f: float?;\n"
    "  tags: Array<String>?;\n"
    "}\n"
    "type Outer {\n"
    "  name: String;\n"
    "  inner: Inner;\n"
    "  more: Array<Inner>?;\n"
    "  color: Color?;\n"
    "  extra: any?;\n"
    "  at: time?;\n"
    "  n: node<int>?;\n"
    "}\n"
    "type Flat {\n"
    "  a: any;\n"
    "  b: any;\n"
    "}\n"
    "fn fz_scalars(a: int, b: float, s: String) { }\n"
    "fn fz_arrays(xs: Array<int>, ys: Array<any>?) { }\n"
    "fn fz_objects(o: Outer, p: Inner?) { }\n"
    "fn fz_misc(c: Color, t: time, n: node<int>, x: any?) { }\n"
    "@json_direct_param\n"
    "fn fz_direct(v: any?) { }\n"
    // Collections of every kind side by side, nodes over more than one
    // block of their chains and series made by newAt: the stored blocks of
    // a store that keeps several collections.
    "fn fz_store() {\n"
    "  var l1 = nodeList<int>::new(); var l2 = nodeList<String>::new();\n"
    "  var t1 = nodeTime<int>::new(); var t2 = nodeTime<Inner>::newAt(time::new(5, DurationUnit::seconds), Inner { v: 5 });\n"
    "  var x1 = nodeIndex<String, Inner>::new(); var x2 = nodeIndex<int, int>::new();\n"
    "  var g1 = nodeGeo<int>::new(); var g2 = nodeGeo<String>::new();\n"
    "  var i = 0;\n"
    "  while (i < 2100) {\n"
    "    l1.add(i % 7); t1.setAt(time::new(i * 7 % 2111, DurationUnit::seconds), i % 5); x2.set(i, i % 3);\n"
    "    g1.set(geo::new(-40.0 + (i % 50) * 0.5, 10.0 + (i / 50) * 0.5), i % 11); node<int>::new(i % 9);\n"
    "    i = i + 1;\n"
    "  }\n"
    "  i = 0;\n"
    "  while (i < 300) {\n"
    "    l2.add(\"s${i % 4}\"); x1.set(\"k${i}\", Inner { v: i % 6 }); g2.set(geo::new(1.0, i * 0.25), \"g\");\n"
    "    node<Inner>::new(Inner { v: i % 3 }); nodeTime<int>::newAt(time::new(i, DurationUnit::seconds), i % 2);\n"
    "    nodeList<int>::new();\n"
    "    i = i + 1;\n"
    "  }\n"
    "  i = 0;\n"
    "  while (i < 2100) { l1.remove(i); x2.remove(i); i = i + 2; }\n"
    "  var l3 = nodeList<int>::new();\n"
    "  i = 0;\n"
    "  while (i < 100) { l3.add(i); i = i + 1; }\n"
    "  i = 0;\n"
    "  while (i < 100) { l3.remove(i); i = i + 1; }\n"
    "  t2.setAt(time::new(6, DurationUnit::seconds), Inner { v: 6 }); l2.removeAll(); g2.removeAll();\n"
    "}\n"
    "fn main() { }\n";

// Parameter functions of the program, in the order of kFunctionNames.
inline const char *const kFunctionNames[] = {"fz_scalars", "fz_arrays", "fz_objects", "fz_misc", "fz_direct"};
inline constexpr uint32_t kFunctionCount = sizeof kFunctionNames / sizeof kFunctionNames[0];

// JSON values of every form the reader knows: seeds of the JSON target, and
// values the other targets save as their seeds.
inline const char *const kValueTexts[] = {
    "null",
    "[true, false, -12, 3.5e-2, .5, +7, \"s\\n\\u00e9\\ud83d\\ude00\"]",
    "{\"a\": [1, 2, {\"b\": null}], \"c\": \"d\", }",
    "/* c */ [1, // x\n 2,]\xc2\xa0",
    "{\"_type\":\"project.Color\",\"field\":\"green\"}",
    "{\"_type\":\"project.Outer\",\"name\":\"o\",\"inner\":{\"_type\":\"project.Inner\",\"v\":3,\"tags\":[\"x\"]},"
    "\"more\":[{\"_type\":\"project.Inner\",\"v\":1,\"f\":2.5}],\"color\":{\"_type\":\"project.Color\",\"field\":"
    "\"red\"},\"extra\":[1,{\"k\":\"v\"}],\"at\":{\"_type\":\"core.time\",\"epoch\":1,\"us\":2},"
    "\"n\":{\"_type\":\"core.node\",\"ref\":\"0510000000000000\"}}",
    "{\"v\":4,\"_type\":\"project.Inner\"}",
    "{\"_type\":\"project.Flat\",\"a\":1,\"b\":\"two\"}",
    "{\"_type\":\"core.duration\",\"s\":2,\"us\":5}",
    "{\"_type\":\"core.float\",\"v\":\"-Infinity\"}",
    "{\"_type\":\"core.geo\",\"lat\":48.85,\"lng\":2.35}",
    "{\"_type\":\"core.time\",\"epoch\":1,\"us\":2,\"tz\":{\"_type\":\"core.TimeZone\",\"field\":\"UTC\"}}",
    "{\"_type\":\"core.ti3d\",\"x0\":-5,\"x1\":0,\"x2\":7}",
    "{\"_type\":\"core.nodeTime\",\"ref\":\"0100000000000000\"}",
    "[9223372036854775807, -9223372036854775808, 1e308, 1e-308]",
};

// JSON call parameters of each function of kFunctionNames, three each.
inline const char *const kParamTexts[kFunctionCount][3] = {
    {"[1, 2.5, \"s\"]", "[2.7, 3, \"\"]", "[-9223372036854775808, -0.0, \"\\u20ac\"]"},
    {"[[1, 2, 3], null]", "[[], [1, \"a\", [2.5]]]", "[[1.5], [{\"k\": 1}]]"},
    {"[{\"_type\":\"project.Outer\",\"name\":\"o\",\"inner\":{\"_type\":\"project.Inner\",\"v\":1}}, null]",
     "[{\"_type\":\"project.Outer\",\"name\":\"o\",\"inner\":{\"_type\":\"project.Inner\",\"v\":1,\"tags\":[\"a\","
     "\"b\"]},\"more\":[],\"color\":{\"_type\":\"project.Color\",\"field\":\"blue\"}}, {\"_type\":\"project.Inner\","
     "\"v\":2,\"f\":1}]",
     "[{\"name\":\"late\",\"_type\":\"project.Outer\",\"inner\":{\"v\":5,\"_type\":\"project.Inner\"}}, null]"},
    {"[{\"_type\":\"project.Color\",\"field\":\"red\"}, {\"_type\":\"core.time\",\"epoch\":0,\"us\":0}, "
     "{\"_type\":\"core.node\",\"ref\":\"0100000000000000\"}, null]",
     "[{\"_type\":\"project.Color\",\"field\":\"green\"}, {\"_type\":\"core.time\",\"epoch\":-5,\"us\":7,\"tz\":{"
     "\"_type\":\"core.TimeZone\",\"field\":\"Europe_Paris\"}}, {\"_type\":\"core.node\",\"ref\":"
     "\"ff00000000000000\"}, [1, {\"_type\":\"core.duration\",\"s\":1,\"us\":0}]]",
     "[{\"_type\":\"project.Color\",\"field\":\"blue\"}, {\"_type\":\"core.time\",\"epoch\":1,\"us\":1}, "
     "{\"_type\":\"core.node\",\"ref\":\"0200000000000000\"}, {\"_type\":\"project.Inner\",\"v\":9}]"},
    {"{\"any\": [1, 2]}", "null", "[{\"_type\":\"project.Inner\",\"v\":9}]"},
};

struct world_t {
  qv_program_t program{};
  qv_abi_t abi{};
  qv_program_compiler_context_t *compiler = nullptr;  // kept: the program refers to what it holds
  qv_machine_t *machine = nullptr;
  uint32_t functions[kFunctionCount] = {};
  // Output streams reused by every input: a stream's first growth takes a
  // mebibyte, too slow to pay for each value.
  qv_buffer_t streams[3] = {};
};

[[noreturn]] inline void die(const char *what) {
  fprintf(stderr, "fuzz world: %s\n", what);
  abort();
}

inline uint32_t function_id(const qv_program_t *p, const char *name) {
  uint32_t sym = qv_program__resolve_symbol(p, name, (uint32_t)strlen(name));
  for (uint32_t id = 1; sym != 0 && id < p->functions.size; id++)
    if (p->functions.data[id].name == sym) return id;
  die(name);
}

inline world_t *build_world() {
  world_t *w = new world_t;
  char dir[] = "/tmp/qv_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr) die("no temporary directory");
  const std::string d = dir;
  FILE *f = fopen((d + "/project.qvl").c_str(), "w");
  if (f == nullptr) die("cannot write the project");
  fputs(kProject, f);
  fclose(f);
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&w->program, nullptr);
  w->compiler = ctx;
  qv_project_options_t o{};
  o.std_sources = qv_lib_std_sources;
  o.std_count = QV_LIB_STD_MODULES;
  qv_program__compile_project_with(ctx, (d + "/project.qvl").c_str(), &o);
  if (ctx->error_code != 0) {
    qv_program_print_compile_error(ctx, stderr);
    die("the program does not compile");
  }
  qv_buffer_t buf{};
  if (!qv_abi__update_in(&w->abi, &w->program, &buf, (d + "/updates").c_str())) die("ABI update failed");
  qv_free_tls(buf.data, buf.capacity);
  w->program.abi = &w->abi;
  if (!qv_program__link(&w->program, nullptr, nullptr)) die("link failed");
  std::filesystem::remove_all(d);
  w->machine = qv_machine__create(256ull << 20);
  if (w->machine == nullptr) die("no machine");
  w->machine->program = &w->program;
  for (uint32_t i = 0; i < kFunctionCount; i++) w->functions[i] = function_id(&w->program, kFunctionNames[i]);
  for (qv_buffer_t &b : w->streams)
    if (!qv_buffer__extends(&b)) die("no stream");
  return w;
}

// The process's world, built on first use.
inline world_t *world() {
  static world_t *w = build_world();
  return w;
}

// A value read from JSON text with typed decoding (one reference for the
// caller); ends the process when the text does not read.
inline void parse_typed(world_t *w, const char *text, uint64_t *value, uint32_t *tag) {
  *value = 0;
  *tag = 0;
  qv_buffer_t report{};
  if (!qv_io_json__parse_str_report(w->machine, value, tag, text, strlen(text), false, &report)) {
    fprintf(stderr, "%s\n%.*s\n", text, (int)report.size, (const char *)report.data);
    die("a seed text does not read");
  }
  qv_free_tls(report.data, report.capacity);
  *tag &= 0xff;
}

// Stream `i` of the world, emptied.
inline qv_buffer_t *stream(world_t *w, uint32_t i) {
  qv_buffer_t *b = &w->streams[i];
  b->size = 0;
  b->cursor = b->data;
  return b;
}

// The thread's counted bytes less what the machine and the world keep
// between inputs (the machine's stack, frames, message and text buffers and
// the world's streams may grow and stay grown).
inline int64_t live_bytes(const world_t *w) {
  const qv_machine_t *m = w->machine;
  int64_t own = (int64_t)m->stack.capacity * (int64_t)(sizeof(qv_slot_t) + sizeof(qv_type_t)) +
                (m->frames.end - m->frames.data) * (int64_t)sizeof(qv_frame_t) + (int64_t)m->error_msg.capacity +
                (int64_t)m->text.capacity + (int64_t)m->out.capacity + (int64_t)m->block_buf.capacity;
  for (const qv_buffer_t &b : m->frags) own += b.capacity;
  for (const qv_buffer_t &b : w->streams) own += b.capacity;
  return qv_tls_malloc_counter - own;
}

// Ends the process when an input kept counted bytes (or gave back more than
// it took): a leak the sanitizer cannot see, or a size given wrong on free.
inline void expect_balanced(const world_t *w, int64_t before, const char *where) {
  const int64_t after = live_bytes(w);
  if (after != before) {
    fprintf(stderr, "%s: counted bytes %lld before the input, %lld after\n", where, (long long)before,
            (long long)after);
    abort();
  }
}

// The directory seeds go to; null when none was asked for.
inline const char *seed_dir() {
  const char *d = getenv("QV_FUZZ_SEEDS");
  return d != nullptr && d[0] != 0 ? d : nullptr;
}

inline void write_seed(const char *dir, const std::string &name, const void *bytes, size_t length) {
  const std::string path = std::string(dir) + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) die("cannot write a seed");
  if (length != 0 && fwrite(bytes, 1, length, f) != length) die("cannot write a seed");
  fclose(f);
}

// A heap copy of exactly the input's bytes, so that a read past its end is
// caught by the sanitizer (libFuzzer's own copy is exact too, but a target
// may hand on a part of it).
struct exact_copy_t {
  uint8_t *data;
  size_t size;
  exact_copy_t(const uint8_t *bytes, size_t n) : data((uint8_t *)malloc(n == 0 ? 1 : n)), size(n) {
    if (n != 0) memcpy(data, bytes, n);
  }
  ~exact_copy_t() { free(data); }
  exact_copy_t(const exact_copy_t &) = delete;
  exact_copy_t &operator=(const exact_copy_t &) = delete;
};

}  // namespace qv_fuzz

#endif
