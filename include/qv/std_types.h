/* Type ids of the runtime, io, math and util libraries, published when their
   binders run (0 until then, and 0 for a type the program lacks). The core
   library's are in qv/core_types.h. Each list is in declaration order, the
   order in which the library's binder publishes the ids. */
#ifndef QV_STD_TYPES_H
#define QV_STD_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An X-macro list: X is the name of a macro that takes one type name, and the list expands it once
   per entry with nothing in between, so X must bring its own separator. QV_RUNTIME_TYPE_COUNT
   below is a separate literal, 18 for these 18 names, and has to change together with the list. */
#define QV_RUNTIME_TYPES(X) \
  X(StoreStat)              \
  X(RuntimeInfo)            \
  X(Runtime)                \
  X(System)                 \
  X(TaskStatus)             \
  X(Task)                   \
  X(TaskInfo)               \
  X(PeriodicTask)           \
  X(SecurityFields)         \
  X(SecurityPolicy)         \
  X(SecurityEntity)         \
  X(UserGroup)              \
  X(UserGroupPolicyType)    \
  X(UserGroupPolicy)        \
  X(OpenIDConnect)          \
  X(User)                   \
  X(UserRole)               \
  X(UserCredential)

/* Inserting or moving a name shifts the position of those after it, so an entry's place matters as
   much as its spelling. QV_IO_TYPE_COUNT must stay equal to the number of entries. */
#define QV_IO_TYPES(X)  \
  X(QvbWriter)          \
  X(QvbReader)          \
  X(TextWriter)         \
  X(TextReader)         \
  X(JsonWriter)         \
  X(JsonReader)         \
  X(CsvWriter)          \
  X(CsvReader)          \
  X(TextEncoder)        \
  X(CsvColumn)          \
  X(CsvColumnString)    \
  X(CsvColumnInteger)   \
  X(CsvColumnFloat)     \
  X(CsvColumnBoolean)   \
  X(CsvColumnTime)      \
  X(CsvColumnDuration)  \
  X(CsvColumnDate)      \
  X(CsvColumnIgnored)   \
  X(CsvFormat)          \
  X(File)               \
  X(FileWalker)         \
  X(Url)                \
  X(HttpHeader)         \
  X(Http)               \
  X(Email)              \
  X(SmtpMode)           \
  X(SmtpAuth)           \
  X(Smtp)

#define QV_MATH_TYPES(X) X(MathConstants)

/* QV_UTIL_TYPE_COUNT must follow a change in the number of entries here. */
#define QV_UTIL_TYPES(X) \
  X(Random)              \
  X(Buffer)              \
  X(Assert)              \
  X(ProgressTracker)     \
  X(Iban)                \
  X(Gaussian)            \
  X(Quantizer)           \
  X(GaussianProfile)     \
  X(TimeWindow)          \
  X(SlidingWindow)       \
  X(Queue)               \
  X(BoxPlotFloat)        \
  X(HistogramFloat)      \
  X(HistogramInt)        \
  X(BoxPlotInt)          \
  X(Crypto)

/* X receives the bare type name only, so each library needs its own macro to paste in its prefix.
   The semicolon is part of the macro because the lists put none between entries. */
#define QV_STD_TYPE_ID_DECLARE_RUNTIME(name) extern uint32_t qv_runtime_##name;
#define QV_STD_TYPE_ID_DECLARE_IO(name) extern uint32_t qv_io_##name;
#define QV_STD_TYPE_ID_DECLARE_MATH(name) extern uint32_t qv_math_##name;
#define QV_STD_TYPE_ID_DECLARE_UTIL(name) extern uint32_t qv_util_##name;
/* Expands to one declaration per listed type, the first being extern uint32_t
   qv_runtime_StoreStat; these lines reserve no storage, so each variable still needs one
   definition in a source file. */
QV_RUNTIME_TYPES(QV_STD_TYPE_ID_DECLARE_RUNTIME)
QV_IO_TYPES(QV_STD_TYPE_ID_DECLARE_IO)
QV_MATH_TYPES(QV_STD_TYPE_ID_DECLARE_MATH)
QV_UTIL_TYPES(QV_STD_TYPE_ID_DECLARE_UTIL)
#undef QV_STD_TYPE_ID_DECLARE_RUNTIME
#undef QV_STD_TYPE_ID_DECLARE_IO
#undef QV_STD_TYPE_ID_DECLARE_MATH
#undef QV_STD_TYPE_ID_DECLARE_UTIL

#define QV_RUNTIME_TYPE_COUNT 18u
#define QV_IO_TYPE_COUNT 28u
#define QV_MATH_TYPE_COUNT 1u
#define QV_UTIL_TYPE_COUNT 16u

#ifdef __cplusplus
}
#endif

#endif
