// The load flow of small networks (3, 5 and 14 buses, meshed and radial,
// one or two external grids) against an independent Newton-Raphson written
// with numpy (tests/powerflow/reference.py, run as /usr/bin/python3): every
// bus voltage and every column of the line results within 1e-6 per unit.
// The networks are built and read by a program run with the executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/command_output.h"

namespace {

// reference_input and program both write these fields in this order, the latter after the line's
// id. A new field has to be added to both.
struct Line {
  int from, to;
  double km, r, x, c_nf, imax;
};

// Buses are numbered by their position in vn, and loads, grids and lines refer to them by that
// number. A load is (bus, p, q) and a grid is (bus, voltage magnitude).
struct Network {
  std::string name;
  std::vector<double> vn;
  std::vector<std::tuple<int, double, double>> loads;
  std::vector<std::pair<int, double>> grids;
  std::vector<Line> lines;
  // With 0, the generated program makes no setTolerance call. The reference input never carries
  // this value.
  double tolerance = 0;  // 0: the default
};

// Seventeen significant digits let a double survive the trip through text unchanged. A whole
// number gets a suffix, 20 becoming 20.0, so that it is written as a floating-point literal; 1e-10
// already has its exponent and stays as it is.
std::string num(double v) {
  char text[40];
  snprintf(text, sizeof text, "%.17g", v);
  std::string s = text;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The network as one JSON object. Each list writes its separator before every element except the
// first, so an empty list comes out as a valid [].
std::string reference_input(const Network &n) {
  std::ostringstream o;
  o << "{\"buses\": " << n.vn.size() << ", \"vn\": [";
  for (size_t i = 0; i < n.vn.size(); i++) o << (i ? ", " : "") << num(n.vn[i]);
  o << "], \"loads\": [";
  for (size_t i = 0; i < n.loads.size(); i++)
    o << (i ? ", " : "") << "[" << std::get<0>(n.loads[i]) << ", " << num(std::get<1>(n.loads[i])) << ", "
      << num(std::get<2>(n.loads[i])) << "]";
  o << "], \"grids\": [";
  for (size_t i = 0; i < n.grids.size(); i++)
    o << (i ? ", " : "") << "[" << n.grids[i].first << ", " << num(n.grids[i].second) << "]";
  o << "], \"lines\": [";
  for (size_t i = 0; i < n.lines.size(); i++) {
    const Line &l = n.lines[i];
    o << (i ? ", " : "") << "[" << l.from << ", " << l.to << ", " << num(l.km) << ", " << num(l.r) << ", "
      << num(l.x) << ", " << num(l.c_nf) << ", " << num(l.imax) << "]";
  }
  o << "]}";
  return o.str();
}

// The program: builds the network (lines created in reverse id order, each
// load split in two calls that the network sums), computes it and prints
// every bus, every line and the checksum.
std::string program(const Network &n) {
  std::ostringstream o;
  o << "@library(\"algebra\");\nuse powerflow;\n\nfn main() {\n  var net = PowerNetwork::new();\n";
  if (n.tolerance != 0) o << "  net.setTolerance(" << num(n.tolerance) << ");\n";
  // The counts announced here must equal the numbers of createBus, createLine and createExtGrid
  // calls written below.
  o << "  net.configure(" << n.vn.size() << ", " << n.lines.size() << ", " << n.grids.size() << ");\n";
  for (size_t i = 0; i < n.vn.size(); i++) o << "  net.createBus(" << i << ", " << num(n.vn[i]) << ");\n";
  for (const auto &[bus, p, q] : n.loads) {
    // A load of 1.5 is created as 0.375 and 1.125, so a network that kept only the last call for a
    // bus would miss the reference.
    o << "  net.createLoad(" << bus << ", " << num(p * 0.25) << ", " << num(q * 0.25) << ");\n";
    o << "  net.createLoad(" << bus << ", " << num(p * 0.75) << ", " << num(q * 0.75) << ");\n";
  }
  for (const auto &[bus, vm] : n.grids) o << "  net.createExtGrid(" << bus << ", " << num(vm) << ");\n";
  // The test comes before the decrement, which lets an unsigned index count down to 0 and stop:
  // three lines are created with ids 2, 1, 0.
  for (size_t i = n.lines.size(); i-- > 0;) {
    const Line &l = n.lines[i];
    o << "  net.createLine(" << i << ", " << l.from << ", " << l.to << ", " << num(l.km) << ", " << num(l.r) << ", "
      << num(l.x) << ", " << num(l.c_nf) << ", " << num(l.imax) << ");\n";
  }
  o << "  net.compute();\n";
  // The output is positional: 4 values per bus, then 14 per line, then the checksum. check finds
  // each value by its index alone, so columns must keep the order the reference script prints.
  o << "  for (var b = 0; b < net.nbBus(); b++) {\n"
       "    var r = net.getBusResult(b);\n"
       "    println(\"${r.abs} ${r.angle_radians} ${r.voltage} ${r.voltage_img}\");\n  }\n";
  o << "  for (var l = 0; l < net.nbLines(); l++) {\n"
       "    var r = net.getLineResult(l);\n"
       "    println(\"${r.p_from_mw} ${r.q_from_mvar} ${r.p_to_mw} ${r.q_to_mvar} ${r.pl_mw} ${r.ql_mvar} "
       "${r.i_from_ka} ${r.i_to_ka} ${r.i_ka} ${r.vm_from_pu} ${r.vm_to_pu} ${r.va_from_radians} "
       "${r.va_to_radians} ${r.loading_percent}\");\n  }\n";
  o << "  for (i, v in net.getCheckSum()) {\n    println(v);\n  }\n}\n";
  return o.str();
}

using test_support::output_of;

// Every number of a text, in order.
std::vector<double> numbers(const std::string &text) {
  // strtod takes a whole number including its exponent, so 1e-10 counts once. Where it consumes
  // nothing, as at a lone minus sign, the scan moves on one character. Digits within words count
  // too, so stray text in the output shows up as a wrong count in check.
  std::vector<double> out;
  const char *s = text.c_str();
  while (*s != 0) {
    if ((*s >= '0' && *s <= '9') || *s == '-') {
      char *end = nullptr;
      const double v = strtod(s, &end);
      if (end != s) {
        out.push_back(v);
        s = end;
        continue;
      }
    }
    s++;
  }
  return out;
}

// Each test gets its own temporary directory, which holds the JSON for the reference script and
// the project for the executable. check does the work, and the tests only describe networks.
class PowerFlowReference : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv_powerflow_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void check(const Network &n) {
    SCOPED_TRACE(n.name);
    {
      // Each stream is a temporary closed at the end of its statement, so both files are fully
      // written before the commands read them.
      std::ofstream(dir_ + "/network.json") << reference_input(n);
      std::ofstream(dir_ + "/project.qvl") << program(n);
    }
    const std::vector<double> expected = numbers(
        output_of("/usr/bin/python3 " QV_SOURCE_DIR "/tests/powerflow/reference.py " + dir_ + "/network.json"));
    // Error output is merged in, so that a failed run shows its message when the count below does
    // not match.
    const std::string out = output_of("cd " + dir_ + " && " QV_BINARY_DIR "/bin/quivane run 2>&1");
    const std::vector<double> actual = numbers(out);
    const size_t buses = n.vn.size(), lines = n.lines.size();
    // Three buses and three lines give 3 * 4 + 3 * 14 = 54 reference values. The program prints 14
    // more, the checksum, which the reference does not have.
    ASSERT_EQ(expected.size(), buses * 4 + lines * 14) << "reference failed";
    ASSERT_EQ(actual.size(), buses * 4 + lines * 14 + 14) << out;
    for (size_t i = 0; i < expected.size(); i++) {
      const bool bus = i < buses * 4;
      const size_t row = bus ? i / 4 : (i - buses * 4) / 14, col = bus ? i % 4 : (i - buses * 4) % 14;
      EXPECT_NEAR(actual[i], expected[i], 1e-6) << (bus ? "bus " : "line ") << row << " column " << col;
    }
    // The checksum is the column sums of the line results, in line order.
    for (size_t k = 0; k < 14; k++) {
      double sum = 0.0;
      for (size_t l = 0; l < lines; l++) sum += actual[buses * 4 + l * 14 + k];
      EXPECT_EQ(actual[buses * 4 + lines * 14 + k], sum) << "checksum column " << k;
    }
  }

  std::string dir_;
};

TEST_F(PowerFlowReference, ThreeBusMeshWithTheDefaultTolerance) {
  // A triangle fed at bus 0, so power reaches each load by two paths.
  Network n{"3 buses", {20, 20, 20}, {{1, 1.5, 0.5}, {2, 0.8, 0.3}}, {{0, 1.02}},
            {{0, 1, 3.0, 0.161, 0.117, 264, 0.4}, {1, 2, 2.0, 0.206, 0.08, 210, 0.3}, {0, 2, 4.5, 0.122, 0.112, 300, 0.4}}};
  check(n);
}

TEST_F(PowerFlowReference, FiveBusRingWithTwoExternalGrids) {
  // The ring closes through the line from 4 back to 0, and both ends of that line are external
  // grids held at different voltages. Bus 3 has a negative q. The last value, 1e-10, is the
  // tolerance handed to the program.
  Network n{"5 buses",
            {110, 110, 110, 110, 110},
            {{1, 30, 10}, {2, 45, 15}, {3, 20, -5}},
            {{0, 1.0}, {4, 1.03}},
            {{0, 1, 20, 0.12, 0.39, 9.5, 0.65},
             {1, 2, 15, 0.12, 0.39, 9.5, 0.65},
             {2, 3, 25, 0.06, 0.3, 12, 0.9},
             {3, 4, 10, 0.12, 0.39, 9.5, 0.65},
             {4, 0, 30, 0.06, 0.3, 12, 0.9}},
            1e-10};
  check(n);
}

TEST_F(PowerFlowReference, FourteenBusMeshedDistributionGrid) {
  std::vector<double> vn(14, 20.0);
  std::vector<std::tuple<int, double, double>> loads;
  // Bus 1 gets p = 0.41 and q = 0.1 + 0.03 * 2 = 0.16; the remainder makes q vary from bus to bus
  // without a steady trend.
  for (int b = 1; b < 14; b++) loads.emplace_back(b, 0.3 + 0.11 * b, 0.1 + 0.03 * ((b * 7) % 5));
  // Bus 5 now totals p = 0.85 + 0.4 = 1.25 and q = 0.1 - 0.2 = -0.1, reached through four
  // createLoad calls once program has split both entries.
  loads.emplace_back(5, 0.4, -0.2);  // a second load on bus 5
  // Three feeders leave bus 0, through buses 1 to 4, 5 to 9 and 10 to 13, using 13 lines. The
  // other four, 4-9, 13-9, 3-7 and 2-11, tie them together and each close a loop.
  std::vector<Line> lines = {
      {0, 1, 1.2, 0.161, 0.117, 264, 0.4},  {1, 2, 0.8, 0.206, 0.08, 210, 0.3},  {2, 3, 1.5, 0.161, 0.117, 264, 0.4},
      {3, 4, 0.6, 0.206, 0.08, 210, 0.3},   {0, 5, 2.0, 0.122, 0.112, 300, 0.4}, {5, 6, 1.1, 0.161, 0.117, 264, 0.4},
      {6, 7, 0.9, 0.206, 0.08, 210, 0.3},   {7, 8, 1.3, 0.161, 0.117, 264, 0.4}, {8, 9, 0.7, 0.206, 0.08, 210, 0.3},
      {0, 10, 1.8, 0.122, 0.112, 300, 0.4}, {10, 11, 1.0, 0.161, 0.117, 264, 0.4}, {11, 12, 0.5, 0.206, 0.08, 210, 0.3},
      {12, 13, 1.4, 0.161, 0.117, 264, 0.4}, {4, 9, 2.2, 0.206, 0.08, 210, 0.3},  {13, 9, 1.6, 0.161, 0.117, 264, 0.4},
      {3, 7, 1.9, 0.206, 0.08, 210, 0.3},   {2, 11, 2.4, 0.122, 0.112, 300, 0.4}};
  Network n{"14 buses", vn, loads, {{0, 1.0}}, lines, 1e-10};
  check(n);
}

}  // namespace
