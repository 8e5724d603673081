// The runtime's version and build target, fixed at build time.
extern "C" {
extern const char qv_version[];
extern const char qv_target[];
const char qv_version[] = QV_VERSION_TEXT;
const char qv_target[] = QV_TARGET_TEXT;
}
