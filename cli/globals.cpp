// Process-wide state of the command line.
#include "cli/globals.h"

extern "C" {

volatile uint32_t global_force_stop = 0;
int32_t qv_global_tz = QV_CLI_TZ_UTC;
uint8_t qv_global_log_tty = 0;

const char qv_cli_state_dir[] = "qvdata";
const char qv_cli_state_store_dir[] = "store";
const char qv_cli_def_data[] = "data.bin";
const char qv_cli_state_files_dir[] = "files";

}  // extern "C"
