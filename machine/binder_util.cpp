// The util library's binder: the ids of its 16 types, the hooks of its
// native types and its natives, by position in the order of util.qvl.
#include "machine/binder_tables.h"
#include "machine/link.h"
#include "qv/std_types.h"

extern "C" {
// These are variables rather than constants, because the row of each type in util_types points at
// its id. Types without natives, such as BoxPlotFloat, need one too.
#define QV_UTIL_TYPE_ID_DEFINE(name) uint32_t qv_util_##name = 0;
QV_UTIL_TYPES(QV_UTIL_TYPE_ID_DEFINE)
#undef QV_UTIL_TYPE_ID_DEFINE
}

// new and char are C++ keywords but work as names here, because the callbacks only turn them into
// strings or paste them into longer names: "new" and qv_util_Random__new.
#define QV_T_Random(N, O)                                                                                   \
  N(util, Random, new) N(util, Random, setSeed) N(util, Random, char) N(util, Random, uniform)              \
  N(util, Random, uniformf) N(util, Random, uniformGeo) N(util, Random, normal) N(util, Random, gaussian)
#define QV_T_Buffer(N, O)                                                                                   \
  N(util, Buffer, new) N(util, Buffer, add) N(util, Buffer, addAndPad) N(util, Buffer, get)                 \
  N(util, Buffer, size) N(util, Buffer, clear) N(util, Buffer, toString)
#define QV_T_Assert(N, O)                                                                                   \
  N(util, Assert, equals) N(util, Assert, equalsd) N(util, Assert, equalst) N(util, Assert, isTrue)         \
  N(util, Assert, isFalse) N(util, Assert, isNull) N(util, Assert, isNotNull)
#define QV_T_ProgressTracker(N, O) N(util, ProgressTracker, update)
#define QV_T_Iban(N, O)                                                                                     \
  N(util, Iban, new) N(util, Iban, getIban) N(util, Iban, getCountry) N(util, Iban, getBank)                \
  N(util, Iban, getAccount) N(util, Iban, isValid)
// The names are case-sensitive and keep their underscores, since the same token gives both the
// entry's string and the end of the C symbol, as in qv_util_Gaussian__inverse_normalize.
#define QV_T_Gaussian(N, O)                                                                                 \
  N(util, Gaussian, add) N(util, Gaussian, std) N(util, Gaussian, avg) N(util, Gaussian, normalize)         \
  N(util, Gaussian, inverse_normalize) N(util, Gaussian, standardize) N(util, Gaussian, inverse_standardize) \
  N(util, Gaussian, probability) N(util, Gaussian, confidence)
#define QV_T_Quantizer(N, O)                                                                                \
  N(util, Quantizer, new) N(util, Quantizer, configure) N(util, Quantizer, size)                            \
  N(util, Quantizer, dimensions) N(util, Quantizer, quantize)
// The order differs from Gaussian's, so entries cannot be copied from one list to the other: avg
// and std are at 2 and 3 here, but std and avg are at 1 and 2 there.
#define QV_T_GaussianProfile(N, O)                                                                          \
  N(util, GaussianProfile, new) N(util, GaussianProfile, add) N(util, GaussianProfile, avg)                 \
  N(util, GaussianProfile, std) N(util, GaussianProfile, min) N(util, GaussianProfile, max)                 \
  N(util, GaussianProfile, sum) N(util, GaussianProfile, sumsq) N(util, GaussianProfile, size)              \
  N(util, GaussianProfile, getSlots) N(util, GaussianProfile, toTable)
#define QV_T_TimeWindow(N, O)                                                                               \
  N(util, TimeWindow, new) N(util, TimeWindow, configure) N(util, TimeWindow, add) N(util, TimeWindow, update) \
  N(util, TimeWindow, clear) N(util, TimeWindow, size) N(util, TimeWindow, sum) N(util, TimeWindow, min)    \
  N(util, TimeWindow, max) N(util, TimeWindow, median) N(util, TimeWindow, std) N(util, TimeWindow, avg)    \
  N(util, TimeWindow, firstTime) N(util, TimeWindow, lastTime) N(util, TimeWindow, first)                   \
  N(util, TimeWindow, last)
// This is not a prefix of TimeWindow's list: without update, clear is entry 3 here and entry 4
// there, and the entries shared after it are shifted by one as well.
#define QV_T_SlidingWindow(N, O)                                                                            \
  N(util, SlidingWindow, new) N(util, SlidingWindow, configure) N(util, SlidingWindow, add)                 \
  N(util, SlidingWindow, clear) N(util, SlidingWindow, size) N(util, SlidingWindow, sum)                    \
  N(util, SlidingWindow, min) N(util, SlidingWindow, max) N(util, SlidingWindow, median)                    \
  N(util, SlidingWindow, std) N(util, SlidingWindow, avg)
#define QV_T_Queue(N, O)                                                                                    \
  N(util, Queue, new) N(util, Queue, setCapacity) N(util, Queue, enqueue) N(util, Queue, dequeue)           \
  N(util, Queue, head) N(util, Queue, tail) N(util, Queue, clear) N(util, Queue, size) N(util, Queue, capacity)
// Both histogram types take their 20 entries from this one list, with T as the type name, so
// setBounds is entry 0 and toBoxPlot entry 19 in each. A function added for one type is added for
// the other too, and then needs an implementation under both prefixes or its entry stays null.
#define QV_T_HISTOGRAM(T, N, O)                                                                             \
  N(util, T, setBounds) N(util, T, clear) N(util, T, add) N(util, T, addWithCount) N(util, T, getCount)     \
  N(util, T, all) N(util, T, interval) N(util, T, sample) N(util, T, percentage) N(util, T, percentile)     \
  N(util, T, percentiles) N(util, T, size) N(util, T, nbNull) N(util, T, min) N(util, T, max)               \
  N(util, T, avg) N(util, T, std) N(util, T, sum) N(util, T, sumsq) N(util, T, toBoxPlot)
// The wrapper is needed because the generators paste QV_T_ to a type name and pass just N and O;
// it supplies the extra argument T.
#define QV_T_HistogramFloat(N, O) QV_T_HISTOGRAM(HistogramFloat, N, O)
#define QV_T_HistogramInt(N, O) QV_T_HISTOGRAM(HistogramInt, N, O)
#define QV_T_Crypto(N, O)                                                                                   \
  N(util, Crypto, sha1) N(util, Crypto, sha1hex) N(util, Crypto, sha256) N(util, Crypto, sha256hex)         \
  N(util, Crypto, sha256_sign_pkcs1) N(util, Crypto, sha256_sign_pkcs1_hex) N(util, Crypto, base64_encode)  \
  N(util, Crypto, base64_decode) N(util, Crypto, base64url_encode) N(util, Crypto, base64url_decode)        \
  N(util, Crypto, hex_encode) N(util, Crypto, hex_decode) N(util, Crypto, url_encode)                      \
  N(util, Crypto, url_decode)

// A type listed here needs a QV_T_ macro of its own, and its array is then named in util_types.
// BoxPlotFloat and BoxPlotInt have no functions, so they appear only as plain rows.
#define QV_UTIL_NATIVE_TYPES(X)                                                                             \
  X(Random) X(Buffer) X(Assert) X(ProgressTracker) X(Iban) X(Gaussian) X(Quantizer) X(GaussianProfile)      \
  X(TimeWindow) X(SlidingWindow) X(Queue) X(HistogramFloat) X(HistogramInt) X(Crypto)

// This list has to agree with the QV_BIND_TYPE_HOOKED rows of util_types. A hooked row whose type
// is absent here names six undeclared functions and does not compile. The reverse mistake is
// silent: a type listed here but given a QV_BIND_TYPE_NATIVES row compiles with all its hooks
// null. Having a new native does not imply hooks, as Random shows.
#define QV_UTIL_HOOKED_TYPES(X)                                                                             \
  X(Buffer) X(Iban) X(Quantizer) X(GaussianProfile) X(TimeWindow) X(SlidingWindow) X(Queue)                 \
  X(HistogramFloat) X(HistogramInt)

#define QV_DECLARE_TYPE_NATIVES(type) QV_T_##type(QV_BIND_DECLARE, QV_BIND_SKIP)
// The declarations have to precede the arrays, whose initializers take the addresses of these
// functions.
QV_UTIL_NATIVE_TYPES(QV_DECLARE_TYPE_NATIVES)
#undef QV_DECLARE_TYPE_NATIVES

#define QV_DECLARE_TYPE_HOOKS(type) QV_BIND_DECLARE_HOOKS(util, type)
QV_UTIL_HOOKED_TYPES(QV_DECLARE_TYPE_HOOKS)
#undef QV_DECLARE_TYPE_HOOKS

namespace {

// No list of this library uses O, so each array holds natives alone: 7 entries for Buffer, 14 for
// Crypto. The arrays must stay visible as arrays to util_types, because QV_BIND_COUNT divides by
// the element size and would give a wrong count for a pointer.
#define QV_TYPE_ENTRIES(type) const qv_binder_native_t type##_natives[] = {QV_T_##type(QV_BIND_NATIVE, QV_BIND_OTHER)};
QV_UTIL_NATIVE_TYPES(QV_TYPE_ENTRIES)
#undef QV_TYPE_ENTRIES

const qv_binder_type_t util_types[] = {
    QV_BIND_TYPE_NATIVES(util, Random, Random_natives),
    QV_BIND_TYPE_HOOKED(util, Buffer, Buffer_natives),
    QV_BIND_TYPE_NATIVES(util, Assert, Assert_natives),
    QV_BIND_TYPE_NATIVES(util, ProgressTracker, ProgressTracker_natives),
    QV_BIND_TYPE_HOOKED(util, Iban, Iban_natives),
    QV_BIND_TYPE_NATIVES(util, Gaussian, Gaussian_natives),
    QV_BIND_TYPE_HOOKED(util, Quantizer, Quantizer_natives),
    QV_BIND_TYPE_HOOKED(util, GaussianProfile, GaussianProfile_natives),
    QV_BIND_TYPE_HOOKED(util, TimeWindow, TimeWindow_natives),
    QV_BIND_TYPE_HOOKED(util, SlidingWindow, SlidingWindow_natives),
    QV_BIND_TYPE_HOOKED(util, Queue, Queue_natives),
    QV_BIND_TYPE_PLAIN(util, BoxPlotFloat),
    QV_BIND_TYPE_HOOKED(util, HistogramFloat, HistogramFloat_natives),
    QV_BIND_TYPE_HOOKED(util, HistogramInt, HistogramInt_natives),
    QV_BIND_TYPE_PLAIN(util, BoxPlotInt),
    QV_BIND_TYPE_NATIVES(util, Crypto, Crypto_natives),
};

// A type added to the library needs both an id and a row; this stops the build when the totals
// differ. It does not compare names or order, so a row in the wrong place passes.
static_assert(QV_BIND_COUNT(util_types) == QV_UTIL_TYPE_COUNT, "util publishes 16 type ids");

}  // namespace

extern "C" {

// The module points to util_types, whose rows point to the entry arrays and ids. All of them have
// static storage, so these pointers stay valid after linking returns. The row count is taken from
// the table and needs no edit when a row is added.
const qv_binder_module_t qv_util_binder = {
    "util", util_types, QV_BIND_COUNT(util_types), nullptr, 0, nullptr, nullptr,
};

// False from the binder reaches the caller as it is; nothing is reported or undone here.
bool qv_util__link(qv_program_t *program) { return qv_binder__bind(program, &qv_util_binder); }

}  // extern "C"
