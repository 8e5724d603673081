// Fuzz target of the JSON reader: the first byte of an input picks what the
// rest is read as:
//   0     one value with typed decoding ("_type" members make program
//         values), then written back as JSON, which must read again, and
//         saved in the binary value format, which must load again;
//   1     the same without typed decoding (every object a Map);
//   2..6  the JSON call parameters of one function of the world's program
//         (int, float, String, Array<int>, Array<any>?, nested objects, an
//         enum, time, a node handle, any?, and a json_direct_param function).
// Every value an input makes is given back; the counted bytes must come back
// to what they were and the sanitizers watch every read.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_world.h"
#include "qv/buffer.h"
#include "qv/codec.h"
#include "qv/json.h"
#include "qv/render.h"

namespace {

using qv_fuzz::world_t;

// A value read with success: its JSON text must read again, and when it
// saves in the binary format, the bytes must load again as a value of the
// same tag.
void check_value(world_t *w, uint64_t value, uint32_t tag) {
  qv_machine_t *m = w->machine;
  qv_buffer_t &text = *qv_fuzz::stream(w, 0);
  qv_buffer__add_as_json(&text, value, tag, &w->program);
  uint64_t again = 0;
  uint32_t again_tag = 0;
  // The text of a value nested close to the depth limit may nest deeper
  // (the special forms add objects), so only shallow values must read.
  const bool read = qv_io_json__parse_str_report(m, &again, &again_tag, (const char *)text.data, text.size, true,
                                                 nullptr);
  if (!read && text.size < 4096) {
    fprintf(stderr, "written JSON does not read again: %.*s\n", (int)text.size, (const char *)text.data);
    abort();
  }
  if (read) qv_vm__release(m, again, again_tag & 0xff);
  m->error_code = 0;
  m->error_msg.size = 0;

  qv_buffer_t &bin = *qv_fuzz::stream(w, 1);
  if (qv_slot__save(value, tag, &bin, &w->program)) {
    qv_buffer_t view{};
    view.data = bin.data;
    view.cursor = bin.data;
    view.capacity = (uint32_t)(bin.cursor - bin.data);
    qv_slot_t s;
    s.u = 0;
    const qv_type_t loaded = qv_slot__load(&s, nullptr, &view, m);
    if (loaded != tag) {
      fprintf(stderr, "saved value of tag %u loads with tag %u (%s)\n", tag, (unsigned)loaded, qv_codec__last_error());
      abort();
    }
    qv_vm__release(m, s.u, loaded);
  }
  (void)qv_codec__save_failed();
}

void write_seeds(const char *dir) {
  int n = 0;
  for (const char *v : qv_fuzz::kValueTexts)
    for (uint8_t mode = 0; mode < 2; mode++) {
      std::string input(1, (char)mode);
      input += v;
      qv_fuzz::write_seed(dir, "seed_" + std::to_string(n++), input.data(), input.size());
    }
  for (uint32_t f = 0; f < qv_fuzz::kFunctionCount; f++)
    for (const char *p : qv_fuzz::kParamTexts[f]) {
      std::string input(1, (char)(2 + f));
      input += p;
      qv_fuzz::write_seed(dir, "seed_" + std::to_string(n++), input.data(), input.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  qv_fuzz::world();
  if (const char *dir = qv_fuzz::seed_dir()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  world_t *w = qv_fuzz::world();
  qv_machine_t *m = w->machine;
  const uint8_t mode = data[0] % (2 + qv_fuzz::kFunctionCount);
  qv_fuzz::exact_copy_t text(data + 1, size - 1);
  qv_machine__reset_call(m);
  const int64_t before = qv_fuzz::live_bytes(w);
  if (mode < 2) {
    uint64_t value = 0;
    uint32_t tag = 0;
    const bool ok = qv_io_json__parse_str_report(m, &value, &tag, (const char *)text.data, text.size, mode == 1,
                                                 qv_fuzz::stream(w, 2));
    if (ok) {
      tag &= 0xff;
      check_value(w, value, tag);
      qv_vm__release(m, value, tag);
    } else if (value != 0 || tag != 0) {
      fprintf(stderr, "a failed read left value %llu tag %u\n", (unsigned long long)value, tag);
      abort();
    }
  } else {
    const uint32_t function = w->functions[mode - 2];
    if (!qv_machine__push_call(m, function)) qv_fuzz::die("cannot start a call");
    qv_machine__parse_json_params(m, function, text.data, (uint32_t)text.size);
  }
  // The call's stack goes, with the references the accepted values hold.
  qv_machine__reset_call(m);
  qv_fuzz::expect_balanced(w, before, "json");
  return 0;
}
