// Reading a tree: resolve (the value at or before a key), the ordered walk
// between two keys in either direction, the skipping walk that yields every
// k-th value, and the sampled walk that yields one row per regular key step
// with the stored values on either side of it.
//
// Every dispatch loops until it has one result (`done`), the operation has
// ended (depth 0) or a load is pending; it begins with the pending load.
// Positions index the entries of the block on top of the stack.
#include <cstdio>

#include "collections/tree.h"
#include "qv/object.h"

namespace {

// Completes a pending load. False when the caller must return: the load is
// still pending, or the operation ended.
inline bool settle(qv_sbi_cursor_t *c) {
  if (c->need_load) {
    c->ops->load(c);
    if (c->need_load) return false;
  }
  return c->depth != 0 && !c->done;
}

inline bool is_ref(const qv_block_t *b, int32_t i) { return i < (int32_t)b->refs; }

// The start of a walk in a merged block that holds values, for key k: the
// entry equal to k, else the greatest value below k, else the first value.
int32_t start_position(const qv_block_t *b, uint64_t k) {
  const qv_sbi_entry_t *pl = b->payload;
  int32_t lo = b->refs, hi = (int32_t)b->entries - 1;
  if (pl[lo].key >= k) return lo;
  if (k >= pl[hi].key) return hi;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (pl[mid].key == k) return mid;
    if (k < pl[mid].key)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return hi < 0 ? 0 : hi;
}

// Whether a key lies within the walk's bounds [to, from] or [from, to].
inline bool within(uint64_t key, uint64_t from, uint64_t to, bool desc) {
  return desc ? (key <= from && key >= to) : (key >= from && key <= to);
}

// The parent's index of the child on top of the stack.
inline int32_t parent_index(const qv_sbi_cursor_t *c) { return c->positions[c->depth - 1]; }

// Whether the entry a walk yielded last (the key at `pos` of the top block)
// is still where the walk left it, on a path of blocks that still lead to
// one another. The body of a loop (or the holder of a cursor object) may
// have changed the tree since: removed that entry, added or merged entries
// before it, split or dropped a block of the path. The top block is merged
// first.
bool still_in_place(qv_sbi_cursor_t *c, int32_t pos, uint64_t key) {
  for (uint16_t d = 1; d < c->depth; d++) {
    const qv_block_t *p = c->stack[d - 1];
    const int32_t i = c->positions[d];
    if (i < 0 || i >= (int32_t)p->refs || p->payload[i].value != c->stack[d]->id) return false;
  }
  qv_block_t *b = qv_sbi__top(c);
  qv_sbi__merge(c, b);
  return pos >= (int32_t)b->refs && pos < (int32_t)b->entries && b->payload[pos].key == key;
}

// Takes a walk whose tree changed under it back to the start of a new
// descent: a walk of a collection's handle from the root the slot names now
// (an insert may have grown a new one), another from its own root.
void restart_descent(qv_sbi_cursor_t *c) {
  if (c->root_handle != 0 && c->root_handle >> 12 != c->root_id) {
    qv_sbi_cursor__from_root(c);
  } else {
    while (c->depth > 1) qv_sbi__go_up(c);
  }
}

// The phase of a skipping walk that finds its place again after a change of
// the tree, from the key it yielded last.
constexpr uint32_t kSkipRefind = 2;

// ---- holding an object value across blocks (sampled walk) ----

void hold(qv_sbi_cursor_t *c, const qv_sbi_entry_t &e) {
  qv_sbi_op_sample_t &s = c->op.sample;
  if (s.has_held && s.held.tag == QV_OBJECT && s.held.value != 0) {
    qv_object_t *old = reinterpret_cast<qv_object_t *>(s.held.value);
    if (!qv_object__owned_by_program(old)) c->ops->release_object(old, c);
  }
  s.held = e;
  s.has_held = 1;
  if (e.tag == QV_OBJECT && e.value != 0) qv_object__mark(reinterpret_cast<qv_object_t *>(e.value));
}

constexpr uint32_t kRowFromHeld = 8;  // state 4 with the held entry as its entry

}  // namespace

extern "C" {

void qv_sbi_resolve_dispatch(qv_sbi_cursor_t *c) {
  qv_sbi_op_resolve_t &r = c->op.resolve;
  for (;;) {
    if (!settle(c)) return;
    qv_block_t *b = qv_sbi__top(c);
    int32_t i = qv_block__previous_or_equals_refs(b, r.key);
    if (i != -2) {
      // A child that holds only values may be answered for without being
      // loaded.
      if (i >= 0 && b->payload[i].level == 1 && c->ops->lookup != nullptr &&
          c->ops->lookup(c, b->payload[i].value, r.key, &r.result)) {
        c->done = 1;
        return;
      }
      qv_sbi__descend(c, i);
      continue;
    }
    int32_t v = qv_block__previous_or_equals_value(b, r.key);
    if (v < 0 || is_ref(b, v))
      r.result = qv_sbi_entry_t{};
    else
      r.result = b->payload[v];
    c->done = 1;
    return;
  }
}

void qv_sbi_foreach_dispatch(qv_sbi_cursor_t *c) {
  qv_sbi_op_foreach_t &f = c->op.foreach;
  const bool desc = f.descending != 0;
  if (f.phase == 1 && f.produced != 0 && settle(c) && !still_in_place(c, f.pos, f.result.key)) {
    // The tree changed under the walk: it starts again past the key it
    // yielded last, so that no key is skipped or given twice.
    restart_descent(c);
    f.from = f.result.key;
    f.phase = 0;
  }
  for (;;) {
    if (!settle(c)) return;
    qv_block_t *b = qv_sbi__top(c);
    if (f.phase == 0) {
      int32_t i = qv_block__previous_or_equals_refs(b, f.from);
      if (i != -2) {
        qv_sbi__descend(c, i);
        continue;
      }
      qv_sbi__merge(c, b);
      if (b->entries == 0) return qv_sbi__end(c);
      f.pos = start_position(b, f.from);
      f.phase = 1;
      const qv_sbi_entry_t &e = b->payload[f.pos];
      bool on_side = desc ? e.key <= f.from : e.key >= f.from;
      // Started again: the key yielded last is not given twice.
      if (f.produced != 0 && e.key == f.result.key) on_side = false;
      if (on_side) {
        // A first value beyond the other bound, or a limit of 0, yields
        // nothing.
        if (f.produced >= f.limit || !within(e.key, f.from, f.to, desc)) return qv_sbi__end(c);
        f.produced++;
        f.result = e;
        c->done = 1;
        return;
      }
      continue;
    }
    if (f.produced >= f.limit) return qv_sbi__end(c);
    qv_sbi__merge(c, b);
    int32_t n = b->entries;
    if (!desc) {
      f.pos++;
      if (f.pos >= n) {
        if (c->depth == 1) return qv_sbi__end(c);
        int32_t p = parent_index(c);
        qv_sbi__go_up(c);
        f.pos = p;
        continue;
      }
      const qv_sbi_entry_t &e = b->payload[f.pos];
      if (e.key > f.to) return qv_sbi__end(c);
      if (is_ref(b, f.pos)) {
        qv_sbi__descend(c, f.pos);
        f.pos = -1;
        continue;
      }
      f.produced++;
      f.result = e;
      c->done = 1;
      return;
    }
    if (f.pos == -1 || f.pos > n) f.pos = n;
    f.pos--;
    if (f.pos < 0) {
      if (c->depth == 1) return qv_sbi__end(c);
      int32_t p = parent_index(c);
      qv_sbi__go_up(c);
      f.pos = p;
      continue;
    }
    const qv_sbi_entry_t &e = b->payload[f.pos];
    if (is_ref(b, f.pos)) {
      qv_sbi__descend(c, f.pos);
      f.pos = -1;
      continue;
    }
    if (e.key < f.to) return qv_sbi__end(c);
    f.produced++;
    f.result = e;
    c->done = 1;
    return;
  }
}

void qv_sbi_foreach_skip_dispatch(qv_sbi_cursor_t *c) {
  qv_sbi_op_skip_t &k = c->op.skip;
  const bool desc = k.descending != 0;
  auto yield = [&](const qv_sbi_entry_t &e) {
    k.produced++;
    k.result = e;
    c->done = 1;
    if (k.rate == 0) {
      k.remaining = k.step + 1;
      return;
    }
    double ratio = (double)k.produced / ((double)k.produced + (double)k.gap + (double)k.skipped + 1.0);
    if (k.rate > ratio) {
      k.remaining = k.step;
      k.gap = k.step - 2;
      k.skipped += k.step - 2;
    } else {
      k.remaining = k.step + 1;
      k.gap = k.step - 1;
      k.skipped += k.step - 1;
    }
  };
  if (k.phase == 1 && k.produced != 0 && settle(c) && !still_in_place(c, k.pos, k.result.key)) {
    // The tree changed under the walk: it finds the key it yielded last
    // again and counts the values still to pass from there.
    restart_descent(c);
    k.phase = kSkipRefind;
  }
  for (;;) {
    if (!settle(c)) return;
    qv_block_t *b = qv_sbi__top(c);
    if (k.phase == kSkipRefind) {
      const uint64_t key = k.result.key;
      int32_t i = qv_block__previous_or_equals_refs(b, key);
      if (i != -2) {
        qv_sbi__descend(c, i);
        continue;
      }
      qv_sbi__merge(c, b);
      if (b->entries == 0) return qv_sbi__end(c);
      k.pos = start_position(b, key);
      k.phase = 1;
      // `remaining` counts from the key yielded last (1 = that key). From
      // that key or a value before it in walk order it counts as it is; the
      // key gone and the walk standing on the value after it, that value is
      // one step nearer.
      const uint64_t at = b->payload[k.pos].key;
      const bool before = desc ? at > key : at < key;
      if (at != key && !before) k.remaining--;
      continue;
    }
    if (k.phase == 0) {
      int32_t i = qv_block__previous_or_equals_refs(b, k.from);
      if (i != -2) {
        qv_sbi__descend(c, i);
        continue;
      }
      qv_sbi__merge(c, b);
      if (b->entries == 0) return qv_sbi__end(c);
      k.pos = start_position(b, k.from);
      k.phase = 1;
      const qv_sbi_entry_t &e = b->payload[k.pos];
      if (e.key == k.from) {
        if (k.produced >= k.limit || !within(e.key, k.from, k.to, desc)) return qv_sbi__end(c);
        k.produced++;
        k.result = e;
        c->done = 1;
        k.remaining = k.step + 1;
        k.skipped += k.step - 1;
        return;
      }
      bool on_side = desc ? e.key < k.from : e.key > k.from;
      k.remaining = on_side ? 1 : 2;
      continue;
    }
    if (k.produced >= k.limit) return qv_sbi__end(c);
    qv_sbi__merge(c, b);
    int32_t n = b->entries;
    if (k.pos == -2) k.pos = desc ? n - 1 : 0;
    if (k.pos < 0 || k.pos >= n) {
      if (c->depth == 1) return qv_sbi__end(c);
      int32_t p = parent_index(c);
      qv_sbi__go_up(c);
      k.pos = k.pos < 0 ? p - 1 : p + 1;
      continue;
    }
    // Whole entries (subtrees counted by their references) are passed while
    // the wanted value lies beyond them.
    while (k.pos >= 0 && k.pos < n && b->payload[k.pos].count < k.remaining) {
      k.remaining -= b->payload[k.pos].count;
      k.pos += desc ? -1 : 1;
    }
    if (k.pos < 0 || k.pos >= n) continue;
    const qv_sbi_entry_t &e = b->payload[k.pos];
    if (is_ref(b, k.pos)) {
      if (!desc && e.key > k.to) return qv_sbi__end(c);
      qv_sbi__descend(c, k.pos);
      k.pos = -2;
      continue;
    }
    if (desc ? e.key < k.to : e.key > k.to) return qv_sbi__end(c);
    yield(e);
    return;
  }
}

void qv_sbi_foreach_sample_dispatch(qv_sbi_cursor_t *c) {
  qv_sbi_op_sample_t &s = c->op.sample;
  const bool desc = s.descending != 0;
  // Distance from the current target to `to`, in walk order.
  auto distance_to_end = [&]() -> uint64_t {
    if (desc) return s.target >= s.to ? s.target - s.to : 0;
    return s.to >= s.target ? s.to - s.target : 0;
  };
  for (;;) {
    if (s.state == 5) return qv_sbi__end(c);
    if (!settle(c)) return;
    qv_block_t *b = qv_sbi__top(c);
    int32_t n = b->entries;
    switch (s.state) {
      case 0: {
        int32_t i = qv_block__previous_or_equals_refs(b, s.from);
        if (i != -2) {
          qv_sbi__descend(c, i);
          continue;
        }
        qv_sbi__merge(c, b);
        s.target = s.from;
        if (n == 0) {
          s.pos = -1;
          s.state = 1;
          continue;
        }
        s.pos = start_position(b, s.from);
        const qv_sbi_entry_t &e = b->payload[s.pos];
        if (e.key == s.from || e.key > s.from) {
          s.state = 4;
        } else {
          hold(c, e);
          s.state = 2;
        }
        continue;
      }
      case 1: {
        if (s.produced >= s.max_rows) {
          s.state = 5;
          continue;
        }
        qv_sbi__merge(c, b);
        const bool root = c->depth == 1;
        // Past the end in walk order: the last value is behind, fill the
        // remaining rows from it (at the root) or go on in the parent.
        // Past the other end (where a search for a predecessor or a
        // successor stopped), the scan starts at the block's edge.
        if (desc ? s.pos == -1 : s.pos >= n) {
          if (root) {
            s.pos = desc ? 0 : n - 1;
            s.state = 6;
          } else {
            int32_t p = parent_index(c);
            qv_sbi__go_up(c);
            s.pos = desc ? p - 1 : p + 1;
          }
          continue;
        }
        if (desc ? s.pos >= n : s.pos == -1) s.pos = desc ? n - 1 : 0;
        if (s.pos == -2) s.pos = desc ? n - 1 : 0;
        int32_t e;
        if (!desc) {
          int32_t start = s.pos, i = start;
          while (i < n && b->payload[i].key < s.target) i++;
          if (i >= n) {
            if (n > 0 && is_ref(b, n - 1) && n - 1 >= start) {
              qv_sbi__descend(c, n - 1);
              s.pos = -2;
            } else if (root) {
              s.pos = n - 1;
              s.state = 6;
            } else {
              int32_t p = parent_index(c);
              qv_sbi__go_up(c);
              s.pos = p + 1;
            }
            continue;
          }
          e = i;
          // The target may lie inside the subtree of the reference before,
          // unless that subtree was already passed.
          if (b->payload[i].key > s.target && i - 1 >= start && is_ref(b, i - 1)) e = i - 1;
        } else {
          int32_t i = s.pos;
          while (i >= 0 && b->payload[i].key > s.target) i--;
          if (i < 0) {
            s.pos = -1;
            continue;
          }
          e = i;
        }
        s.pos = e;
        if (is_ref(b, e)) {
          qv_sbi__descend(c, e);
          s.pos = -2;
          continue;
        }
        hold(c, b->payload[e]);
        if (b->payload[e].key == s.target)
          s.state = 4;
        else
          s.state = desc ? 2 : 3;
        continue;
      }
      case 2: {
        qv_sbi__merge(c, b);
        s.pos = s.pos == -2 ? 0 : s.pos + 1;
        if (s.pos >= n) {
          if (c->depth == 1) {
            s.state = kRowFromHeld;
          } else {
            int32_t p = parent_index(c);
            qv_sbi__go_up(c);
            s.pos = p;
          }
          continue;
        }
        if (is_ref(b, s.pos)) {
          qv_sbi__descend(c, s.pos);
          s.pos = -2;
          continue;
        }
        s.state = 4;
        continue;
      }
      case 3: {
        qv_sbi__merge(c, b);
        s.pos = s.pos == -2 ? n - 1 : s.pos - 1;
        if (s.pos < 0) {
          if (c->depth == 1) {
            s.pos = -1;
            s.state = kRowFromHeld;
          } else {
            int32_t p = parent_index(c);
            qv_sbi__go_up(c);
            s.pos = p;
          }
          continue;
        }
        if (is_ref(b, s.pos)) {
          qv_sbi__descend(c, s.pos);
          s.pos = -2;
          continue;
        }
        s.state = 4;
        continue;
      }
      case 4:
      case kRowFromHeld: {
        qv_sbi_entry_t e;
        if (s.state == kRowFromHeld || s.pos < 0 || s.pos >= n)
          e = s.held;
        else
          e = b->payload[s.pos];
        qv_sbi_entry_t none{};
        s.left_kind = 3;
        s.right_kind = 3;
        if (s.target == e.key) {
          s.left = s.right = e;
        } else if (!s.has_held) {
          if (!desc) {
            s.left = none;
            s.left_kind = 0;
            s.right = e;
          } else {
            s.left = e;
            s.right = none;
            s.right_kind = 0;
          }
        } else {
          const qv_sbi_entry_t h = s.held;
          if (s.target == h.key) {
            s.left = s.right = h;
          } else if (e.key == h.key) {
            // No other stored value lies on the far side of the held one: it
            // is the row's neighbour on its own side only.
            bool before = desc ? h.key > s.target : h.key < s.target;
            if (before) {
              s.left = h;
              s.right = none;
              s.right_kind = 0;
            } else {
              s.left = none;
              s.left_kind = 0;
              s.right = h;
            }
          } else if (e.key < h.key) {
            s.left = desc ? h : e;
            s.right = desc ? e : h;
          } else {
            s.left = desc ? e : h;
            s.right = desc ? h : e;
          }
        }
        s.row_key = s.target;
        s.produced++;
        c->done = 1;
        if (distance_to_end() < s.step) {
          s.state = 5;
          return;
        }
        uint64_t bound = s.right_kind != 0 ? s.right.key : e.key;
        s.target = desc ? s.target - s.step : s.target + s.step;
        bool passed = desc ? s.target < bound : s.target > bound;
        if (passed) s.state = 1;
        return;
      }
      case 6: {
        qv_sbi__merge(c, b);
        if (n == 0) {
          s.pos = -1;
          s.state = 7;
          continue;
        }
        s.pos = desc ? 0 : n - 1;
        if (is_ref(b, s.pos)) {
          qv_sbi__descend(c, s.pos);
          s.pos = -2;
          continue;
        }
        s.state = 7;
        continue;
      }
      case 7: {
        qv_sbi_entry_t left{};
        if (s.pos >= 0 && s.pos < n) left = b->payload[s.pos];
        left.count = 0;
        left.level = 0;
        s.left = left;
        s.left_kind = 3;
        s.right = qv_sbi_entry_t{};
        s.right_kind = 0;
        s.row_key = s.target;
        c->done = 1;
        if (distance_to_end() < s.step || (desc && s.target == 0)) {
          s.state = 5;
          return;
        }
        s.target = desc ? s.target - s.step : s.target + s.step;
        return;
      }
      default:
        fprintf(stderr, "inconsistency: qv_sbi_foreach_sample_dispatch\n");
        s.state = 5;
        continue;
    }
  }
}

}  // extern "C"
