// What the loader does for the executable at every start: it resolves none
// of the executable's functions through a resolver of its own, and the
// compiler's processor detection is not linked in. Either would run a dozen
// cpuid instructions before main, and on a virtual machine each one is a
// trip to the hypervisor. And what a run that reuses the stored program
// allocates for it: each start-up's first touch of fresh memory is a page
// fault, slow on virtual machines.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "compiler/image.h"
#include "qv/program.h"

namespace {

struct Image {
  const uint8_t *bytes = nullptr;
  size_t size = 0;
  explicit Image(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        bytes = static_cast<const uint8_t *>(p);
        size = (size_t)st.st_size;
      }
    }
    close(fd);
  }
  ~Image() {
    if (bytes != nullptr) munmap(const_cast<uint8_t *>(bytes), size);
  }
  const Elf64_Ehdr *header() const { return reinterpret_cast<const Elf64_Ehdr *>(bytes); }
  const Elf64_Shdr *section(size_t i) const {
    return reinterpret_cast<const Elf64_Shdr *>(bytes + header()->e_shoff + i * header()->e_shentsize);
  }
};

TEST(LoadTime, NoResolverAndNoProcessorDetectionRunBeforeMain) {
  const Image exe(cli_test::quivane_path());
  ASSERT_NE(exe.bytes, nullptr) << cli_test::quivane_path();
  ASSERT_GE(exe.size, sizeof(Elf64_Ehdr));
  ASSERT_EQ(0, memcmp(exe.bytes, ELFMAG, SELFMAG));
  ASSERT_EQ(exe.header()->e_machine, EM_X86_64);
  ASSERT_LE(exe.header()->e_shoff + (uint64_t)exe.header()->e_shnum * exe.header()->e_shentsize, exe.size);
  std::vector<std::string> resolved, detection;
  bool symbols_seen = false;
  for (size_t i = 0; i < exe.header()->e_shnum; i++) {
    const Elf64_Shdr *s = exe.section(i);
    ASSERT_LE(s->sh_offset + (s->sh_type == SHT_NOBITS ? 0 : s->sh_size), exe.size);
    if (s->sh_type == SHT_RELA) {
      const auto *r = reinterpret_cast<const Elf64_Rela *>(exe.bytes + s->sh_offset);
      for (size_t k = 0; k < s->sh_size / sizeof(Elf64_Rela); k++)
        if (ELF64_R_TYPE(r[k].r_info) == R_X86_64_IRELATIVE) resolved.push_back(std::to_string(r[k].r_offset));
    } else if (s->sh_type == SHT_SYMTAB || s->sh_type == SHT_DYNSYM) {
      symbols_seen = true;
      const Elf64_Shdr *names = exe.section(s->sh_link);
      const auto *sym = reinterpret_cast<const Elf64_Sym *>(exe.bytes + s->sh_offset);
      for (size_t k = 0; k < s->sh_size / sizeof(Elf64_Sym); k++) {
        if (sym[k].st_name >= names->sh_size) continue;
        const char *name = reinterpret_cast<const char *>(exe.bytes + names->sh_offset + sym[k].st_name);
        if (strcmp(name, "__cpu_model") == 0 || strcmp(name, "__cpu_indicator_init") == 0) detection.push_back(name);
      }
    }
  }
  EXPECT_TRUE(symbols_seen);
  EXPECT_TRUE(resolved.empty()) << resolved.size() << " functions resolved at load, the first at " << resolved[0];
  EXPECT_TRUE(detection.empty()) << detection[0];
}

// The stored program of an empty main (the standard library's types and
// functions, most of them with a few fields, statics or methods) is
// restored with every table and map of a type or a module about the size
// of what it holds: tables and maps made with room for 64 records or names
// each took hundreds of KiB for a few records apiece.
TEST(LoadTime, RestoredTablesOfTypesAndModulesFitTheirRecords) {
  cli_test::TempDir dir;
  cli_test::write_file(dir.file("project.qvl"), "fn main() {\n}\n");
  const cli_test::Result built = cli_test::run_quivane(dir.path(), {"run"});
  ASSERT_EQ(built.status, 0) << built.err;
  FILE *image = fopen(dir.file("qvdata/project.qvp").c_str(), "rb");
  ASSERT_NE(image, nullptr);
  qv_program_t program{};
  uint64_t crc = 1;
  ASSERT_EQ(qv_program__restore(&program, image, &crc), QV_IMAGE_OK);
  fclose(image);
  EXPECT_EQ(crc, 0u);

  // Up to 8 records or 16 slots, else at most twice (a table) or four times
  // (a map) what they hold.
  auto table_fits = [](uint32_t size, uint32_t capacity) { return capacity <= 8 || capacity <= 2 * size; };
  auto map_fits = [](const qv_program_map_t &m) { return m.capacity <= 16 || m.capacity <= 4 * m.count; };
  uint32_t tables = 0, maps = 0;
  for (uint32_t i = 1; i < program.modules.table.size; i++) {
    const qv_program_module_t &m = program.modules.table.data[i];
    EXPECT_TRUE(table_fits(m.functions.table.size, m.functions.table.capacity)) << "module " << i;
    EXPECT_TRUE(table_fits(m.vars.size, m.vars.capacity)) << "module " << i;
    EXPECT_TRUE(map_fits(m.types) && map_fits(m.functions.map)) << "module " << i;
    tables += (m.functions.table.size != 0) + (m.vars.size != 0);
    maps += (m.types.count != 0) + (m.functions.map.count != 0);
  }
  for (uint32_t i = 1; i < program.types.size; i++) {
    const qv_program_type_t &t = program.types.data[i];
    EXPECT_TRUE(table_fits(t.fields.table.size, t.fields.table.capacity)) << "type " << i;
    EXPECT_TRUE(table_fits(t.statics.table.size, t.statics.table.capacity)) << "type " << i;
    EXPECT_TRUE(table_fits(t.functions.table.size, t.functions.table.capacity)) << "type " << i;
    EXPECT_TRUE(map_fits(t.fields.map) && map_fits(t.statics.map) && map_fits(t.functions.map)) << "type " << i;
    tables += (t.fields.table.size != 0) + (t.statics.table.size != 0) + (t.functions.table.size != 0);
    maps += (t.fields.map.count != 0) + (t.statics.map.count != 0) + (t.functions.map.count != 0);
  }
  // The library's types and modules were there to be checked.
  EXPECT_GT(tables, 50u);
  EXPECT_GT(maps, 50u);
  qv_program__finalize(&program);
}

}  // namespace
