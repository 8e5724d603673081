#include "tests/collections/coll_fixture.h"
extern "C" void qv_core_nodeTime__new(qv_machine_t *m);
extern "C" void qv_core_nodeTime__setAt(qv_machine_t *m);
namespace coll_test {
TEST(Debug, SetAt) {
  World w; Store s; Session x(w, s); x.start();
  V h = x.callv(qv_core_nodeTime__new, Null(), {});
  printf("handle %lx tag %u code %u\n", h.v, h.tag, x.code);
  V r = x.callv(qv_core_nodeTime__setAt, h, {Time(1000), Int(7)});
  printf("r %lu tag %u code %u msg %s\n", r.v, r.tag, x.code, x.message.c_str());
}
}
