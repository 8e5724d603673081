// Forward and backward kernels against PyTorch autograd and numpy (run as
// /usr/bin/python3), in f32 and f64 on random inputs: the element-wise
// functions, clip, filter, the cast and the reductions. The backward
// kernels must add into gradients that already hold values. f64 results
// agree within 1e-10 relative, f32 within 1e-4, integers exactly.
#include <functional>
#include <memory>
#include <random>

#include "tests/compute_kernels_a/kernels_fixture.h"

namespace {

using namespace kernels_test;
using Block = std::vector<std::vector<double>>;

// Each builder draws random inputs, places them in a Call, writes the matching request text and
// queues a Job whose check runs later. The test joins the requests, runs the reference once over
// the whole text and hands block i to job i, so a job's request has to yield exactly one block and
// blocks must keep job order. The checks run after the builders have returned, which is why they
// own copies of their data and hold the Call through a shared pointer. One random generator passes
// through the builders, so adding or moving a draw changes the values of the jobs after it.
struct Job {
  std::string name;
  std::string request;
  std::function<void(const Block &)> check;
};

// Brings a drawn double to a value that the element type can hold, so the number printed for the
// reference is the number stored for the kernel. For f32 the double goes through float; for the
// integer types it is rounded with halves away from zero, so 2.5 becomes 3.
double round_to(uint8_t type, double v) {
  switch (type) {
    case QV_TENSOR_F32: return (double)(float)v;
    case QV_TENSOR_I32:
    case QV_TENSOR_I64: return std::round(v);
    default: return v;
  }
}

// Draws n values from low up to high and rounds each to the element type, so with an integer type
// a bound itself can come out: 0.7 drawn from -1 to 1 gives 1.
std::vector<double> random_values(std::mt19937_64 &rng, int64_t n, double low, double high, uint8_t type) {
  std::uniform_real_distribution<double> u(low, high);
  std::vector<double> v((size_t)n);
  for (double &x : v) x = round_to(type, u(rng));
  return v;
}

// Writes one tensor as one line: number of dimensions, the dimensions, then the values. A vector
// of three values 1 0 2 becomes "1 3 1 0 2". The precision is the caller's: the builders set 17
// digits on the stream first, enough for a double to survive the trip through text.
void tensor_line(std::ostream &out, const std::vector<int32_t> &shape, const std::vector<double> &values) {
  out << shape.size();
  for (int32_t d : shape) out << " " << d;
  for (double v : values) out << " " << v;
  out << "\n";
}

// Builds the line that opens a request: operation, type name, parameter count, parameters, and the
// number of tensor lines that follow. A clip between -1 and 1.5 with its backward pass ends in "2
// -1 1.5 3". The tensors count must equal the tensor_line calls made after it. The text is built
// in a stream of its own, so the precision is set here again.
std::string header(const std::string &op, uint8_t type, const std::vector<double> &params, size_t tensors) {
  std::ostringstream s;
  s.precision(17);
  s << op << " " << type_name(type) << " " << params.size();
  for (double p : params) s << " " << p;
  s << " " << tensors << "\n";
  return s.str();
}

// expect_close multiplies this by the reference value's magnitude, but by no less than 0.1, so an
// f32 result near zero may be off by 1e-5.
double tolerance(uint8_t type) { return type == QV_TENSOR_F32 ? 1e-4 : 1e-10; }

// One row of the table in unary_jobs. Inputs are drawn between low and high; params goes both into
// the call's constants and into the request header. With backward false only the forward result is
// requested and compared.
struct Unary {
  const char *op;
  uint32_t opcode;
  double low, high;
  bool backward = true;
  std::vector<double> params = {};
};

// One input, one output of its shape: forward, then backward onto
// gradients that start from random values.
void unary_jobs(std::vector<Job> &jobs, std::mt19937_64 &rng) {
  // As a clip bound this has no exact f32 value, unlike the bounds -1, 1.5 and 0.25.
  const double pi2 = 1.5707963267948966;
  // The ranges keep inputs inside each function's domain and away from points where the slope
  // grows without bound: asin, acos and atanh stop at 0.95, acosh starts at 1.05, log and sqrt at
  // 0.01, and tan stays within 1.3, short of half pi. The power 2.5 gets positive bases only,
  // since a negative base would give NaN; the whole exponents 3 and -2 take both signs.
  const Unary all[] = {
      {"abs", 2, -3, 3},          {"neg", 53, -3, 3},        {"sin", 64, -4, 4},        {"cos", 20, -4, 4},
      {"tan", 76, -1.3, 1.3},     {"asin", 9, -0.95, 0.95},  {"acos", 3, -0.95, 0.95},  {"atan", 11, -5, 5},
      {"sinh", 65, -3, 3},        {"cosh", 21, -3, 3},       {"asinh", 10, -5, 5},      {"acosh", 4, 1.05, 5},
      {"atanh", 12, -0.95, 0.95}, {"log", 41, 0.01, 5},      {"sqrt", 69, 0.01, 5},     {"ceil", 15, -3, 3, false},
      {"floor", 34, -3, 3, false}, {"sign", 63, -3, 3, false}, {"raise_to_power", 57, 0.2, 3, true, {2.5}},
      {"raise_to_power", 57, -3, 3, true, {3}},                {"raise_to_power", 57, -3, 3, true, {-2}},
      {"clip", 18, -3, 3, true, {-1, 1.5}},                    {"clip", 18, -3, 3, true, {-pi2, 0.25}},
  };
  for (const Unary &u : all) {
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      std::vector<int32_t> shape = {3, 7};
      auto x = random_values(rng, 21, u.low, u.high, type);
      // dy is the gradient arriving at the output and g0 what the input's gradient holds before
      // the backward pass. Both are rounded to the element type like x, so kernel and reference
      // start from equal numbers.
      auto dy = random_values(rng, 21, -1, 1, type);
      auto g0 = random_values(rng, 21, -1, 1, type);
      std::vector<uint64_t> cells;
      for (double p : u.params) cells.push_back(F(p));
      auto call = std::make_shared<Call>(u.opcode, std::vector<Var>{{shape, type, x}}, std::vector<Var>{{shape, type}},
                                         cells);
      std::ostringstream req;
      req.precision(17);
      // The count has to follow the same condition as the tensor lines below: x, dy and g0 with a
      // backward pass, x alone without.
      req << header(u.op, type, u.params, u.backward ? 3 : 1);
      tensor_line(req, shape, x);
      if (u.backward) {
        tensor_line(req, shape, dy);
        tensor_line(req, shape, g0);
      }
      std::string name = std::string(u.op) + " " + type_name(type);
      // Everything is captured by value because the loop variables and the table are gone when the
      // check runs; capturing u copies the whole row, not the reference.
      jobs.push_back({name, req.str(), [call, dy, g0, u, type, name](const Block &ref) {
                        call->forward();
                        // Stops this check before ref[0] is read if the reference returned an
                        // empty block.
                        ASSERT_GE(ref.size(), 1u) << name;
                        expect_close(call->get(1), ref[0], tolerance(type), name + " forward");
                        if (!u.backward) return;
                        // Variable 0 is the input and 1 the output, as Call numbers inputs first.
                        // The input's gradient starts at g0, which the reference also received, so
                        // a kernel that overwrote the gradient instead of adding to it would fail
                        // here.
                        call->set_grad(0, g0);
                        call->set_grad(1, dy);
                        call->backward();
                        expect_close(call->get_grad(0), ref[1], tolerance(type), name + " backward");
                      }});
    }
  }
}

// Power with a tensor exponent, where both inputs take a gradient. Bases stay between 0.2 and 3
// because the exponent's gradient contains the logarithm of the base and because a fractional
// power of a negative base is NaN; exponents take both signs.
void pow_jobs(std::vector<Job> &jobs, std::mt19937_64 &rng) {
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    std::vector<int32_t> shape = {4, 5};
    auto a = random_values(rng, 20, 0.2, 3, type), b = random_values(rng, 20, -2, 3, type);
    auto dy = random_values(rng, 20, -1, 1, type), ga = random_values(rng, 20, -1, 1, type),
         gb = random_values(rng, 20, -1, 1, type);
    auto call = std::make_shared<Call>(56, std::vector<Var>{{shape, type, a}, {shape, type, b}},
                                       std::vector<Var>{{shape, type}});
    std::ostringstream req;
    req.precision(17);
    req << header("pow", type, {}, 5);
    // The order is part of the request: base, exponent, output gradient, then the starting
    // gradients of base and exponent. It makes up the five tensors announced in the header.
    for (auto *v : {&a, &b, &dy, &ga, &gb}) tensor_line(req, shape, *v);
    std::string name = std::string("pow ") + type_name(type);
    jobs.push_back({name, req.str(), [call, dy, ga, gb, type, name](const Block &ref) {
                      call->forward();
                      expect_close(call->get(2), ref[0], tolerance(type), name + " forward");
                      // Variables 0 and 1 are base and exponent, 2 is the output.
                      call->set_grad(0, ga);
                      call->set_grad(1, gb);
                      call->set_grad(2, dy);
                      call->backward();
                      expect_close(call->get_grad(0), ref[1], tolerance(type), name + " base gradient");
                      expect_close(call->get_grad(1), ref[2], tolerance(type), name + " exponent gradient");
                      // Only the base takes a gradient: the exponent's stays.
                      call->set_grad(0, ga);
                      // The first backward pass has added into both input gradients, so both go
                      // back to their start values. The output gradient is not set again: the
                      // second pass reuses what the first one left there.
                      call->set_grad(1, gb);
                      call->backward({true, false});
                      expect_close(call->get_grad(0), ref[1], tolerance(type), name + " base gradient alone");
                      // A tolerance of 0 demands equality. The kernel was given a null pointer for
                      // this gradient, so the storage must still hold exactly gb.
                      expect_close(call->get_grad(1), gb, 0, name + " exponent gradient untouched");
                    }});
  }
}

// Filter keeps the positions of the last axis whose mask entry is not zero. The jobs cover one,
// two and three dimensions, so that the selection is repeated over zero, one and two leading axes.
void filter_jobs(std::vector<Job> &jobs, std::mt19937_64 &rng) {
  struct Shape {
    std::vector<int32_t> x;
    std::vector<double> mask;
  };
  // Each mask keeps three entries, giving outputs of 4x3, 2x3x3 and 3. The second mask holds 2 and
  // -1 to show that any nonzero value keeps its position, not just 1.
  const Shape shapes[] = {{{4, 6}, {1, 0, 1, 1, 0, 0}}, {{2, 3, 5}, {0, 2, 0, -1, 1}}, {{5}, {1, 1, 0, 0, 1}}};
  for (const Shape &s : shapes) {
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      int32_t k = 0;
      // Counts nonzero entries rather than adding them up: the mask 0 2 0 -1 1 gives 3, while its
      // sum would be 2.
      for (double m : s.mask) k += m != 0;
      std::vector<int32_t> out_shape = s.x;
      out_shape.back() = k;
      int32_t n = (int32_t)s.mask.size();
      auto x = random_values(rng, count_of(s.x), -3, 3, type);
      auto dy = random_values(rng, count_of(out_shape), -1, 1, type);
      auto g0 = random_values(rng, count_of(s.x), -1, 1, type);
      // The mask is an input of the same element type as the data, and the number of kept
      // positions is also passed as the operation's constant; it must agree with the last
      // dimension of the output.
      auto call = std::make_shared<Call>(32, std::vector<Var>{{s.x, type, x}, {{n}, type, s.mask}},
                                         std::vector<Var>{{out_shape, type}}, std::vector<uint64_t>{(uint64_t)k});
      std::ostringstream req;
      req.precision(17);
      req << header("filter", type, {}, 4);
      tensor_line(req, s.x, x);
      tensor_line(req, {n}, s.mask);
      tensor_line(req, out_shape, dy);
      tensor_line(req, s.x, g0);
      std::string name = std::string("filter ") + type_name(type) + " of " + std::to_string(s.x.size()) + " dims";
      jobs.push_back({name, req.str(), [call, dy, g0, type, name](const Block &ref) {
                        call->forward();
                        expect_close(call->get(2), ref[0], tolerance(type), name + " forward");
                        // Variable 1 is the mask, so the output is variable 2. The mask's gradient
                        // is neither set nor compared.
                        call->set_grad(0, g0);
                        call->set_grad(2, dy);
                        call->backward();
                        expect_close(call->get_grad(0), ref[1], tolerance(type), name + " backward");
                      }});
    }
  }
}

// The cast between element types. The Call's input and output differ in type here, and its kernel
// is looked up by the input's type, with the target type passed as the constant.
void cast_jobs(std::vector<Job> &jobs, std::mt19937_64 &rng) {
  const std::pair<uint8_t, uint8_t> pairs[] = {
      {QV_TENSOR_F32, QV_TENSOR_F64}, {QV_TENSOR_F64, QV_TENSOR_F32}, {QV_TENSOR_F64, QV_TENSOR_I32},
      {QV_TENSOR_F32, QV_TENSOR_I64}, {QV_TENSOR_F64, QV_TENSOR_I64}, {QV_TENSOR_F32, QV_TENSOR_I32}};
  for (auto [from, to] : pairs) {
    std::vector<int32_t> shape = {6, 3};
    // Values within 1000 fit every target type, so no conversion overflows.
    auto x = random_values(rng, 18, -1000, 1000, from);
    // Between f32 and f64, in either direction, dy is rounded to f32, so both types hold it
    // exactly. For integer targets it only fills the request line.
    auto dy = random_values(rng, 18, -1, 1, to == QV_TENSOR_F32 || from == QV_TENSOR_F32 ? (uint8_t)QV_TENSOR_F32 : to);
    auto g0 = random_values(rng, 18, -1, 1, from);
    bool floats = to == QV_TENSOR_F32 || to == QV_TENSOR_F64;
    auto call = std::make_shared<Call>(14, std::vector<Var>{{shape, from, x}}, std::vector<Var>{{shape, to}},
                                       std::vector<uint64_t>{to});
    std::ostringstream req;
    req.precision(17);
    req << header("cast", from, {(double)to}, 3);
    tensor_line(req, shape, x);
    tensor_line(req, shape, dy);
    tensor_line(req, shape, g0);
    std::string name = std::string("cast ") + type_name(from) + " to " + type_name(to);
    jobs.push_back({name, req.str(), [call, dy, g0, floats, from, to, name](const Block &ref) {
                      call->forward();
                      // Integer results must match exactly; float results get the tolerance of the
                      // target type.
                      expect_close(call->get(1), ref[0], floats ? tolerance(to) : 0, name + " forward");
                      call->set_grad(0, g0);
                      // For an integer target the output's gradient keeps the zeros that Call
                      // filled its memory with.
                      if (floats) call->set_grad(1, dy);
                      call->backward();
                      if (floats)
                        expect_close(call->get_grad(0), ref[1], tolerance(from), name + " backward");
                      else if (to == QV_TENSOR_I64)
                        expect_close(call->get_grad(0), g0, 0, name + " passes no gradient");
                    }});
  }
}

// The reductions, forward only. Outputs that accumulate start from zero.
void reduction_jobs(std::vector<Job> &jobs, std::mt19937_64 &rng) {
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    std::string t = type_name(type);
    // sum and sum_square over both axes of 2-D and 1-D inputs.
    for (const char *op : {"sum", "sum_square"}) {
      // These are the slots of sum and sum_square in the operation table.
      uint32_t code = std::string(op) == "sum" ? 73 : 75;
      for (std::vector<int32_t> shape : {std::vector<int32_t>{5, 4}, std::vector<int32_t>{7}}) {
        for (uint32_t axis : {0u, 1u}) {
          // Only sum_square goes on with a 1-D input along axis 1; the case for sum is checked by
          // hand in SumAddsIntoItsOutput.
          if (shape.size() == 1 && axis == 1 && code == 73) continue;
          // Axis 0 leaves one result per column and axis 1 one per row: 5x4 gives 4 or 5. A 1-D
          // input gives a single total along axis 0 and one result per element along axis 1.
          int32_t m = axis == 0 ? (shape.size() == 1 ? 1 : shape[1]) : shape[0];
          auto x = random_values(rng, count_of(shape), -3, 3, type);
          // The second constant is the flag of sum_square that makes it add to its output; 0 makes
          // it start afresh.
          auto call = std::make_shared<Call>(code, std::vector<Var>{{shape, type, x}}, std::vector<Var>{{{m}, type}},
                                             std::vector<uint64_t>{axis, 0});
          std::ostringstream req;
          req.precision(17);
          req << header(op, type, {(double)axis}, 1);
          tensor_line(req, shape, x);
          std::string name = std::string(op) + " " + t + " axis " + std::to_string(axis) + " of " +
                             std::to_string(shape.size()) + " dims";
          jobs.push_back({name, req.str(), [call, type, name](const Block &ref) {
                            call->forward();
                            expect_close(call->get(1), ref[0], tolerance(type), name);
                          }});
        }
      }
    }
    {
      // Five points against two, with three features each, give a 5x2 table of distances.
      auto a = random_values(rng, 15, -3, 3, type), b = random_values(rng, 6, -3, 3, type);
      auto call = std::make_shared<Call>(28, std::vector<Var>{{{5, 3}, type, a}, {{2, 3}, type, b}},
                                         std::vector<Var>{{{5, 2}, type}});
      std::ostringstream req;
      req.precision(17);
      req << header("euclidean", type, {}, 2);
      tensor_line(req, {5, 3}, a);
      tensor_line(req, {2, 3}, b);
      std::string name = "euclidean " + t;
      jobs.push_back({name, req.str(), [call, type, name](const Block &ref) {
                        call->forward();
                        expect_close(call->get(2), ref[0], tolerance(type), name);
                      }});
    }
    // Both operations have two outputs, the i32 index and the value found in each row. The value
    // is a copy of an input element, so it is compared exactly, as the index is.
    for (const char *op : {"arg_max", "arg_min"}) {
      auto x = random_values(rng, 24, -3, 3, type);
      auto call = std::make_shared<Call>(std::string(op) == "arg_max" ? 7u : 8u, std::vector<Var>{{{6, 4}, type, x}},
                                         std::vector<Var>{{{6}, QV_TENSOR_I32}, {{6}, type}});
      std::ostringstream req;
      req.precision(17);
      req << header(op, type, {}, 1);
      tensor_line(req, {6, 4}, x);
      std::string name = std::string(op) + " " + t;
      jobs.push_back({name, req.str(), [call, type, name](const Block &ref) {
                        call->forward();
                        expect_close(call->get(1), ref[0], 0, name + " index");
                        expect_close(call->get(2), ref[1], 0, name + " value");
                      }});
    }
    {
      // Each row of sums is divided by its own count. The counts are all positive here; a zero
      // count is tested apart from the reference.
      auto sums = random_values(rng, 12, -10, 10, type);
      std::vector<double> counts = {3, 1, 7, 2};
      auto call = std::make_shared<Call>(13, std::vector<Var>{{{4, 3}, type, sums}, {{4}, QV_TENSOR_I64, counts}},
                                         std::vector<Var>{{{4, 3}, type}});
      std::ostringstream req;
      req.precision(17);
      req << header("avg", type, {}, 2);
      tensor_line(req, {4, 3}, sums);
      tensor_line(req, {4}, counts);
      std::string name = "avg " + t;
      jobs.push_back({name, req.str(), [call, type, name](const Block &ref) {
                        call->forward();
                        expect_close(call->get(2), ref[0], tolerance(type), name);
                      }});
    }
    {
      auto x = random_values(rng, 8 * 3, -3, 3, type);
      // With three classes, the rows labelled 5 and -1 belong to none and are left out, so the
      // counts come to 2, 1 and 3 for eight rows.
      std::vector<double> cls = {0, 2, 5, -1, 2, 1, 0, 2};
      auto call = std::make_shared<Call>(74, std::vector<Var>{{{8, 3}, type, x}, {{8}, QV_TENSOR_I32, cls}},
                                         std::vector<Var>{{{3, 3}, type}, {{3}, QV_TENSOR_I64}},
                                         std::vector<uint64_t>{3});
      std::ostringstream req;
      req.precision(17);
      req << header("sum_if", type, {3}, 2);
      tensor_line(req, {8, 3}, x);
      tensor_line(req, {8}, cls);
      std::string name = "sum_if " + t;
      jobs.push_back({name, req.str(), [call, type, name](const Block &ref) {
                        call->forward();
                        expect_close(call->get(2), ref[0], tolerance(type), name + " sums");
                        expect_close(call->get(3), ref[1], 0, name + " counts");
                      }});
    }
  }
}

// Builds every job, then starts Python once for all of them.
TEST(KernelsAgainstReference, ForwardAndBackwardInBothPrecisions) {
  if (!reference_available()) GTEST_SKIP() << "/usr/bin/python3 with torch and numpy is not installed";
  // The fixed seed repeats the same inputs in each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261217);
  std::vector<Job> jobs;
  unary_jobs(jobs, rng);
  pow_jobs(jobs, rng);
  filter_jobs(jobs, rng);
  cast_jobs(jobs, rng);
  reduction_jobs(jobs, rng);
  std::string request;
  for (const Job &j : jobs) request += j.request;
  auto blocks = run_reference(request);
  // Blocks are matched to jobs by position alone, so a missing or extra block ends the test before
  // results are compared with the wrong job.
  ASSERT_EQ(blocks.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); i++) {
    SCOPED_TRACE(jobs[i].name);
    jobs[i].check(blocks[i]);
  }
}

}  // namespace
