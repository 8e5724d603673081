/*
 * Drives one nodeTime object through up to 12000 random steps from a fixed seed, setting strings
 * and removing entries at times from -15000 to 14999, and stops at the first setAt that leaves a
 * nonzero code, printing the string's owner and refcount.
 */
#include <map>
#include <random>
#include "tests/collections/coll_fixture.h"
extern "C" {
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__removeAt(qv_machine_t *m);
}
namespace coll_test {
TEST(Debug, Random) {
  World w; Store s; Session x(w, s); x.start();
  V h = x.callv(qv_core_nodeTime__new, Null(), {});
  std::mt19937_64 rng(5);
  for (int step = 0; step < 12000; step++) {
    uint32_t op = rng() % 100;
    int64_t t = (int64_t)(rng() % 30000) - 15000;
    if (op < 55) {
      qv_object_t *str = x.str("v" + std::to_string(t));
      x.callv(qv_core_nodeTime__setAt, h, {Time(t), Obj(str)});
      if (x.code) { printf("step %d setAt %ld code %u owner %p refcount %u\n", step, t, x.code, (void*)str->owner, str->refcount); break; }
      x.drop(Obj(str));
    } else if (op < 75) {
      x.callv(qv_core_nodeTime__removeAt, h, {Time(t)});
    } else if (op >= 95) rng();
  }
}
}
