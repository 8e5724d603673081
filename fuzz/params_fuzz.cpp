// Fuzz target of the binary value format: the first byte of an input picks
// what the rest is read as:
//   0     a run of tagged values (qv_slot__load until the bytes end or a
//         value fails); each value that loads is saved again, and those
//         bytes must load as a value of the same tag;
//   1..5  the binary call parameters (ABI header, then values) of one
//         function of the world's program.
// Every value an input makes is given back; the counted bytes must come back
// to what they were and the sanitizers watch every read.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_world.h"
#include "qv/buffer.h"
#include "qv/codec.h"

namespace {

using qv_fuzz::world_t;

void free_buffer(qv_buffer_t *b) {
  qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
}

qv_buffer_t view_of(uint8_t *data, size_t size) {
  qv_buffer_t v{};
  v.data = data;
  v.cursor = data;
  v.capacity = (uint32_t)size;
  v.size = (uint32_t)size;
  return v;
}

void check_saves_again(world_t *w, uint64_t value, uint32_t tag) {
  qv_buffer_t &bin = *qv_fuzz::stream(w, 0);
  if (qv_slot__save(value, tag, &bin, &w->program)) {
    qv_buffer_t view = view_of(bin.data, (size_t)(bin.cursor - bin.data));
    qv_slot_t s;
    s.u = 0;
    const qv_type_t loaded = qv_slot__load(&s, nullptr, &view, w->machine);
    if (loaded != tag) {
      fprintf(stderr, "a loaded value of tag %u saves into bytes that load with tag %u (%s)\n", tag,
              (unsigned)loaded, qv_codec__last_error());
      abort();
    }
    if (view.cursor != bin.cursor) {
      fprintf(stderr, "a saved value of %u bytes loads from %u\n", (unsigned)(bin.cursor - bin.data),
              (unsigned)(view.cursor - bin.data));
      abort();
    }
    qv_vm__release(w->machine, s.u, loaded);
  }
  (void)qv_codec__save_failed();
}

void load_values(world_t *w, uint8_t *data, size_t size) {
  qv_buffer_t view = view_of(data, size);
  while (view.cursor < view.data + view.capacity) {
    qv_slot_t s;
    s.u = 0;
    const qv_type_t tag = qv_slot__load(&s, nullptr, &view, w->machine);
    if (tag == QV_DECODE_FAILED || tag == QV_ANY) break;
    check_saves_again(w, s.u, tag);
    qv_vm__release(w->machine, s.u, tag);
  }
}

// Seeds: every value of kValueTexts saved alone, and for each function its
// JSON parameters saved after the ABI header.
void write_seeds(world_t *w, const char *dir) {
  int n = 0;
  auto emit = [&](uint8_t mode, const qv_buffer_t &b) {
    std::string input(1, (char)mode);
    input.append((const char *)b.data, (size_t)(b.cursor - b.data));
    qv_fuzz::write_seed(dir, "seed_" + std::to_string(n++), input.data(), input.size());
  };
  for (const char *text : qv_fuzz::kValueTexts) {
    uint64_t v = 0;
    uint32_t tag = 0;
    qv_fuzz::parse_typed(w, text, &v, &tag);
    qv_buffer_t b{};
    if (qv_slot__save(v, tag, &b, &w->program)) emit(0, b);
    free_buffer(&b);
    qv_vm__release(w->machine, v, tag);
  }
  for (uint32_t f = 0; f < qv_fuzz::kFunctionCount; f++)
    for (const char *text : qv_fuzz::kParamTexts[f]) {
      uint64_t v = 0;
      uint32_t tag = 0;
      qv_fuzz::parse_typed(w, text, &v, &tag);
      qv_buffer_t b{};
      qv_abi__save_header(&w->abi, &b);
      bool ok = true;
      if (qv_vm__is_array(v, tag)) {
        const qv_core_array_t *a = (const qv_core_array_t *)(uintptr_t)v;
        for (uint32_t j = 0; j < a->size && ok; j++) ok = qv_slot__save(a->cells[j].payload, a->cells[j].tag, &b, &w->program);
      } else {
        ok = qv_slot__save(v, tag, &b, &w->program);
      }
      if (ok) emit((uint8_t)(1 + f), b);
      free_buffer(&b);
      qv_vm__release(w->machine, v, tag);
    }
  (void)qv_codec__save_failed();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  world_t *w = qv_fuzz::world();
  if (const char *dir = qv_fuzz::seed_dir()) write_seeds(w, dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  world_t *w = qv_fuzz::world();
  qv_machine_t *m = w->machine;
  const uint8_t mode = data[0] % (1 + qv_fuzz::kFunctionCount);
  qv_fuzz::exact_copy_t bytes(data + 1, size - 1);
  qv_machine__reset_call(m);
  const int64_t before = qv_fuzz::live_bytes(w);
  if (mode == 0) {
    load_values(w, bytes.data, bytes.size);
  } else {
    const uint32_t function = w->functions[mode - 1];
    if (!qv_machine__push_call(m, function)) qv_fuzz::die("cannot start a call");
    qv_buffer_t stream = view_of(bytes.data, bytes.size);
    qv_machine__parse_bin_params(m, function, &stream);
  }
  qv_machine__reset_call(m);
  qv_fuzz::expect_balanced(w, before, "params");
  return 0;
}
