// The usage text of the command line.
#include "cli/cli.h"
#include "compiler/project.h"

extern "C" {

// Prints the help text in a fixed order on the stream the caller names. The command decides two
// parts of it: the table of commands, left out once a command is chosen, and the option sections,
// which the option code prints itself. A second function gives the same text on standard output.
void qv_cli__usage_to(FILE *out, const qv_env_values_t *values, int32_t command) {
  fprintf(out, "  Quivane %s (%s)\n", qv_version, qv_target);
  fputs("  Usage:\n", out);
  fputs("    quivane <command> [options] (in_file)? (main_fn)? [short]?\n", out);
  fputs("\n", out);
  if (command == QV_CMD_NONE) {
    fputs("  Command:\n", out);
    fputs("    build                  Build current project, no expected main_fn\n", out);
    fputs("    run                    Run current project\n", out);
    fputs("    test                   Run included @test functions\n", out);
    fputs("    cleanup                Delete the built program and the stored data (qvdata/store)\n", out);
    fputs("    print                  Display previously build program\n", out);
    fputs("    generate               Generate C headers file for modules\n", out);
    fputs("    codegen                Generate ABI-compliant (de)serializers for the targetted language "
          "(ts,java,python)\n",
          out);
    fputs("    init                   Initialize Quivane private key and user policy\n", out);
    fputs("    serve                  Serve current project as RPC enabled server\n", out);
    fputs("\n", out);
  }
  // Both printers get the same stream as the lines around them, so the sections come out in order,
  // and the command as it is, QV_CMD_NONE included.
  qv_env__print_options_to(out, command);
  qv_env__print_to(out, values, command);
  fputs("  Short:\n", out);
  fputs("    -v or --version                       Print Quivane version\n", out);
  fputs("    -vv or --version-full                 Print Quivane full version (+GIT_HASH)\n", out);
  fputs("    -h or --help                          Print this menu according to current command\n", out);
  fputs("\n", out);
  fputs("  Examples:\n", out);
  fputs("    quivane run project.qvl main\n", out);
  fputs("    quivane -v\n", out);
  fputs("\n", out);
}

// The text goes straight to the stream, so the buffer is neither filled nor cleared.
void qv_cli__usage(const qv_env_values_t *values, int32_t command, qv_buffer_t *buffer) {
  (void)buffer;
  qv_cli__usage_to(stdout, values, command);
}

}  // extern "C"
