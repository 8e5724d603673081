// The fast paths of call sites and returns that the dispatch loop
// (qv_machine__exec, machine/interpreter.cpp) expands in its handlers: where
// a call's value goes, the arguments of fused call sites, the fused call of
// a function value with its pushes, the quick return and the direct
// natives of method calls (MET_DIRECT). They are macros,
// not functions, because they work on the loop's own registers (the stack
// copies SD and ST, the frame base fb, pc and sp) and go on at its labels
// (release_next, push_call_value, fn_site_frame_N, fn_site_check, ret_fast):
// a call would make the loop keep those in memory. Nothing but
// interpreter.cpp includes this.
#ifndef QV_MACHINE_OP_SITE_PATHS_H
#define QV_MACHINE_OP_SITE_PATHS_H

// The value (v, tag) of a call whose op ends at `next`: into the local of a
// store_lvar that follows, dropped by a pop 1 that follows, else pushed (a
// stack to grow at push_call_value). It holds its own reference. The
// local's old value, when an object, is given back at release_next, one
// copy for all sites (each copy of the release made the dispatch loop
// larger).
#define PLACE_CALL_VALUE(next, v, tag)                                                                 \
  do {                                                                                                 \
    if ((next)->opcode == QV_OP_STORE_LVAR && fb + (next)->arg < sp) {                                 \
      const uint32_t place_s_ = fb + (next)->arg;                                                      \
      const uint64_t place_old_ = SD[place_s_].u;                                                      \
      const uint32_t place_old_tag_ = ST[place_s_];                                                    \
      SD[place_s_].u = (v);                                                                            \
      ST[place_s_] = (qv_type_t)(tag);                                                                 \
      pc = (next) + 1;                                                                                 \
      if (UNLIKELY(place_old_tag_ == QV_OBJECT)) {                                                     \
        ret_value = place_old_;                                                                        \
        goto release_next;                                                                             \
      }                                                                                                \
      NEXT();                                                                                          \
    }                                                                                                  \
    if ((next)->opcode == QV_OP_POP && (next)->arg == 1) {                                             \
      qv_vm__release(m, (v), (tag));                                                                   \
      pc = (next) + 1;                                                                                 \
      NEXT();                                                                                          \
    }                                                                                                  \
    PUSH_CALL_VALUE(next, v, tag);                                                                     \
  } while (0)

// The value (v, tag) of a call whose op ends at `next`, pushed (a stack to
// grow at push_call_value).
#define PUSH_CALL_VALUE(next, v, tag)                                                                  \
  do {                                                                                                 \
    if (LIKELY(sp < m->stack.capacity)) {                                                              \
      SD[sp].u = (v);                                                                                  \
      ST[sp] = (qv_type_t)(tag);                                                                       \
      SET_SIZE(sp + 1);                                                                                \
      pc = (next);                                                                                     \
      NEXT();                                                                                          \
    }                                                                                                  \
    ret_value = (v);                                                                                   \
    ret_tag = (tag);                                                                                   \
    call_op = (next);                                                                                  \
    goto push_call_value;                                                                              \
  } while (0)

// The words of a fused call site's argument of kind K: a load_lvar (0), a
// load_const (1), or a load_lvar, a load_const and an add or sub (2).
#define OPERAND_WORDS(K) ((K) == 0 ? 1 : (K) == 1 ? 2 : 4)

// The ops of a fused call site at pc with N arguments of kinds K0 and K1:
// the first argument's (a0), the second's (a1) and the call op (call).
#define SITE_OPERANDS(N, K0, K1)                                                                       \
  const qv_program_op_t *const a0 = pc + 1;                                                            \
  const qv_program_op_t *const a1 = a0 + OPERAND_WORDS(K0);                                            \
  const qv_program_op_t *const call = (N) == 0 ? a0 : (N) == 1 ? a1 : a1 + OPERAND_WORDS(K1);

// The value and tag of a fused call site's argument `op` of kind K; for a
// local plus, minus or modulo an int constant (call_at took no other),
// `fail` unless the local holds an int (local_const_operand).
#define OPERAND(K, op, value, tag, fail)                                                               \
  do {                                                                                                 \
    if ((K) == 1) {                                                                                    \
      (value) = second_word(op);                                                                       \
      (tag) = (op)->arg;                                                                               \
    } else if ((K) == 0) {                                                                             \
      (value) = SD[fb + (op)->arg].u;                                                                  \
      (tag) = ST[fb + (op)->arg];                                                                      \
    } else {                                                                                           \
      const uint32_t os_ = fb + (op)->arg;                                                             \
      if (UNLIKELY(ST[os_] != QV_INT)) fail;                                                           \
      const uint64_t oc_ = second_word((op) + 1);                                                      \
      (value) = local_const_operand((op)[3].opcode, SD[os_].u, oc_);                                  \
      (tag) = QV_INT;                                                                                  \
    }                                                                                                  \
  } while (0)

// A call of a function value with its pushes (fn_site_at): a load_lvar of
// the function (CK 0) or a load_const of it (CK 1), then N arguments of
// kinds K0 and K1 as OPERAND reads them (a load_lvar: 0; a local plus,
// minus or modulo an int constant: 2), then call_fn N. A
// call of a function with no object among its arguments, the stack with
// room, has its values put on the stack as the ops push them; then a call
// that the call op remembers (its first or second entry, as op_call_fn
// finds it, without checks) has its callee's frame pushed at
// fn_site_frame_N, and any other goes on at fn_site_check. Anything else
// runs the ops (`other`: the code that pushes the first ones).
#define F_FN_SITE(label, CK, N, K0, K1, other)                                                         \
  label : {                                                                                            \
    const qv_program_op_t *const a0 = pc + ((CK) == 1 ? 2 : 1);                                        \
    const qv_program_op_t *const a1 = a0 + OPERAND_WORDS(K0);                                          \
    const qv_program_op_t *const call = (N) > 1 ? a1 + OPERAND_WORDS(K1) : a1;                         \
    /* (a constant of a function: fn_site_at tested its tag and index) */                              \
    const uint64_t fv = (CK) == 1 ? second_word(pc) : SD[fb + pc->arg].u;                              \
    const uint32_t ft = (CK) == 1 ? (uint32_t)QV_FUNCTION : ST[fb + pc->arg];                          \
    uint64_t v0;                                                                                       \
    uint32_t t0;                                                                                       \
    OPERAND(K0, a0, v0, t0, goto other);                                                               \
    uint64_t v1 = 0;                                                                                   \
    uint32_t t1 = 0;                                                                                   \
    if ((N) > 1) OPERAND(K1, a1, v1, t1, goto other);                                                  \
    const uint32_t top = sp;                                                                           \
    if (UNLIKELY(ft != QV_FUNCTION || ((CK) == 0 && (uint32_t)fv == 0) || t0 == QV_OBJECT ||           \
                 t1 == QV_OBJECT || top + 1 + (N) > m->stack.capacity))                                \
      goto other;                                                                                      \
    SD[top + 1].u = v0;                                                                                \
    ST[top + 1] = (qv_type_t)t0;                                                                       \
    if ((N) > 1) {                                                                                     \
      SD[top + 2].u = v1;                                                                              \
      ST[top + 2] = (qv_type_t)t1;                                                                     \
    }                                                                                                  \
    SET_SIZE(top + 1 + (N));                                                                           \
    pc = call;                                                                                         \
    if (UNLIKELY(__atomic_load_n(SITE(to_calls, call), __ATOMIC_RELAXED) != (fv << 32 | t0 | t1 << 8) &&    \
                 __atomic_load_n(SITE(to_fields, call), __ATOMIC_RELAXED) != (fv << 32 | t0 | t1 << 8))) { \
      SD[top].u = fv;                                                                                  \
      ST[top] = QV_FUNCTION;                                                                           \
      goto fn_site_check;                                                                              \
    }                                                                                                  \
    met_id = (uint32_t)fv;                                                                             \
    if ((N) == 1) goto fn_site_frame_1;                                                                \
    goto fn_site_frame_2;                                                                              \
  }

// The value (v, tag) into the result slot of the frame `frame` that
// returns, whose values are given up, and on in its caller.
#define RET_TO_CALLER(frame, v, tag)                                                                   \
  do {                                                                                                 \
    SD[fb - 1].u = (v);                                                                                \
    ST[fb - 1] = (qv_type_t)(tag);                                                                     \
    SET_SIZE(fb);                                                                                      \
    qv_frame_t *const rq_caller_ = (frame) - 1;                                                        \
    m->frames.cur = rq_caller_;                                                                        \
    pc = rq_caller_->pc;                                                                               \
    fb = rq_caller_->base;                                                                             \
  } while (0)

// The return of value (v, tag) by the ret op `at` (`top` the returned
// value's slot, or the stack's size when it is no slot) from a frame
// without records whose value passes the return check by its kind or, an
// object, by its type (the entries ret_fast_ok reads first): done at
// once when the frame's other values are three at most and one object at
// most is to be given back, the result slot's old value (a method's
// receiver) or else the frame's first value (an object argument): at
// release_next, in the caller (the tags tested one by one: a loop here
// makes the function's allocator keep values aside); else at ret_fast
// (the stack's size `sp` there). Anything else goes on after it.
#define RET_QUICK(v, tag, at, top, ret_sp)                                                             \
  do {                                                                                                 \
    qv_frame_t *const rq_f_ = m->frames.cur;                                                           \
    if (LIKELY(rq_f_->records == 0) &&                                                                 \
        (__atomic_load_n(SITE(to_fields, (at)), __ATOMIC_RELAXED) == ret_key(rq_f_->function, (tag)) || \
         ((tag) == QV_OBJECT && (v) != 0 &&                                                            \
          __atomic_load_n(SITE(to_calls, (at)), __ATOMIC_RELAXED) ==                                   \
              ret_object_key(rq_f_->function, reinterpret_cast<const qv_object_t *>(v)->type)))) {     \
      const uint32_t rq_n_ = (top) - fb;                                                               \
      if (LIKELY(rq_n_ <= 3 && (rq_n_ == 0 || ST[fb] != QV_OBJECT) && (rq_n_ <= 1 || ST[fb + 1] != QV_OBJECT) && \
                 (rq_n_ <= 2 || ST[fb + 2] != QV_OBJECT))) {                                           \
        const bool rq_old_object_ = ST[fb - 1] == QV_OBJECT;                                           \
        if (UNLIKELY(rq_old_object_)) ret_value = SD[fb - 1].u;                                        \
        RET_TO_CALLER(rq_f_, v, tag);                                                                  \
        if (UNLIKELY(rq_old_object_)) goto release_next;                                               \
        NEXT();                                                                                        \
      }                                                                                                \
      /* (an object argument first: given back alone) */                                               \
      if (rq_n_ <= 3 && rq_n_ != 0 && ST[fb - 1] != QV_OBJECT && (rq_n_ <= 1 || ST[fb + 1] != QV_OBJECT) && \
          (rq_n_ <= 2 || ST[fb + 2] != QV_OBJECT)) {                                                   \
        ret_value = SD[fb].u;                                                                          \
        RET_TO_CALLER(rq_f_, v, tag);                                                                  \
        goto release_next;                                                                             \
      }                                                                                                \
      ret_value = (v);                                                                                 \
      ret_tag = (tag);                                                                                 \
      sp = (ret_sp);                                                                                   \
      goto ret_fast;                                                                                   \
    }                                                                                                  \
  } while (0)

// The frame of the call of function met_id (a function of the program) at
// a fused function site (see F_FN_SITE) of N arguments, pushed, pc at the
// call op (a full frame array: qv_op__call_fn). One copy for each N: the
// callee's slot follows from the stack's size alone.
#define FN_SITE_FRAME(label, N)                                                                        \
  label : {                                                                                            \
    const uint32_t top = sp - (N) - 1;                                                                 \
    const qv_program_function_t *const fn = &prog->functions.data[met_id];                             \
    /* (read once, before the stores to the stack, which may alias it) */                              \
    qv_frame_t *const cur = m->frames.cur;                                                             \
    if (UNLIKELY(fn->is_native || cur + 1 == m->frames.end)) {                                         \
      SD[top].u = met_id;                                                                              \
      ST[top] = QV_FUNCTION;                                                                           \
      if (cur + 1 == m->frames.end) goto call_fn_slow;                                                 \
      goto call_fn_push;                                                                               \
    }                                                                                                  \
    SD[top].u = 0;                                                                                     \
    ST[top] = QV_NULL;                                                                                 \
    PUSH_BYTECODE_FRAME(cur, pc + 1, top + 1, met_id, fn);                                             \
  }

// The ret op at pc of a function whose frame held N values below the
// returned one when the op's return check was first made (ret_checked gave
// it this code, see ret_type_ok_counted):
// the return of RET_QUICK's first case, without finding the count, when
// the frame still holds N values, none of them an object, has no records
// and the value passes the return check by its kind; anything else at
// op_ret.
#define F_RET_N(label, N)                                                                              \
  label : {                                                                                            \
    const uint32_t top = sp - 1;                                                                       \
    qv_frame_t *const rn_f_ = m->frames.cur;                                                           \
    if (LIKELY(top == fb + (N) && rn_f_->records == 0 &&                                               \
               __atomic_load_n(SITE(to_fields, pc), __ATOMIC_RELAXED) == ret_key(rn_f_->function, ST[top]) && \
               ST[fb] != QV_OBJECT && ((N) < 2 || ST[fb + 1] != QV_OBJECT))) {                         \
      const bool rn_old_object_ = ST[fb - 1] == QV_OBJECT;                                             \
      if (UNLIKELY(rn_old_object_)) ret_value = SD[fb - 1].u;                                          \
      RET_TO_CALLER(rn_f_, SD[top].u, ST[top]);                                                        \
      if (UNLIKELY(rn_old_object_)) goto release_next;                                                 \
      NEXT();                                                                                          \
    }                                                                                                  \
    goto op_ret;                                                                                       \
  }

// A direct native of the method call at pc on the receiver in slot `recv`
// and its n arguments above, `index` its place in qv_vm__direct_natives
// (its kind less QV_INLINE_DIRECT) (Map.get, and Map.set of a value that is
// not an object, in place where map_inline can: the two Map kinds are told
// from the others by one range test before the count of arguments is
// read): the receiver's slot takes its result, the arguments are dropped,
// as after the native's own frame. (A direct native takes a short time: the
// stop word is left to the loop's own tests.)
static_assert(QV_DIRECT_MAP_SET == QV_DIRECT_MAP_GET + 1);
#define MET_DIRECT(index, recv)                                                                           \
  do {                                                                                                    \
    uint64_t map_v;                                                                                       \
    uint32_t map_tag;                                                                                     \
    if ((index) - (QV_DIRECT_MAP_GET - QV_INLINE_DIRECT) <= 1 &&                                          \
        ((index) == QV_DIRECT_MAP_GET - QV_INLINE_DIRECT ? pc->arg == 1                                   \
                                                          : pc->arg == 2 && ST[sp - 1] != QV_OBJECT) &&   \
        ST[recv] == QV_OBJECT && SD[recv].u != 0 &&                                                       \
        map_inline(QV_INLINE_DIRECT + (index), SD[recv].u, SD + (recv) + 1, ST + (recv) + 1, &map_v,      \
                   &map_tag)) {                                                                           \
      drop_native_frame(m, SD, ST, sp, (recv) + 1);                                                       \
      sp = (recv) + 1;                                                                                    \
      const uint64_t map_old = SD[recv].u;                                                                \
      SD[recv].u = map_v;                                                                                 \
      ST[recv] = (qv_type_t)map_tag;                                                                      \
      qv_vm__release(m, map_old, QV_OBJECT);                                                              \
      pc += 2;                                                                                            \
      NEXT();                                                                                             \
    }                                                                                                     \
    qv_vm_direct_result res;                                                                              \
    res.set = false;                                                                                      \
    m->frames.cur->pc = pc + 2;                                                                           \
    const bool ok = qv_vm__direct_natives[index].direct(m, SD[recv].u, ST[recv], SD + (recv) + 1,        \
                                                        ST + (recv) + 1, &res);                           \
    drop_native_frame(m, SD, ST, sp, (recv) + 1);                                                         \
    sp = (recv) + 1;                                                                                      \
    if (res.set) {                                                                                        \
      const uint64_t old = SD[recv].u;                                                                    \
      const uint32_t old_tag = ST[recv];                                                                  \
      SD[recv].u = res.value;                                                                             \
      ST[recv] = (qv_type_t)res.tag;                                                                      \
      qv_vm__release(m, old, old_tag);                                                                    \
    }                                                                                                     \
    if (UNLIKELY(!ok)) RAISE();                                                                           \
    pc += 2;                                                                                              \
    NEXT();                                                                                               \
  } while (0)

#endif
