// What the loader does for the executable at every start: it resolves none
// of the executable's functions through a resolver of its own, and the
// compiler's processor detection is not linked in. Either would run a dozen
// cpuid instructions before main, and on a virtual machine each one is a
// trip to the hypervisor.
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

}  // namespace
