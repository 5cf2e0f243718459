/*
 * Binds the steps of drawing samples to Python: grouping rows, counting systematic hits, inclusion
 * probabilities, certainty units and the weights of a Brewer draw. Each function is independent
 * and keeps no state between calls. Arguments are checked under the GIL, the core fills buffers
 * allocated beforehand with the GIL released, and the buffers are then handed to NumPy. Random
 * numbers are not drawn here; a caller passes in values such as the systematic start.
 */
#include "common.hpp"
#include "registry.hpp"

#include "orvan/codes.hpp"
#include "orvan/select.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>

namespace orvan::bind {

namespace {

using CFlags = CBytes;
using OutFlags = nb::ndarray<nb::numpy, bool, nb::ndim<1>>;

// Hands the bytes to NumPy without copying: the vector moves to the heap and the capsule deletes
// it when the last array using it goes. Every byte must be 0 or 1, since the storage is then read
// as bool.
OutFlags flags_out(std::vector<std::uint8_t>&& v) {
    const std::size_t n = v.size();
    auto* data = new std::vector<std::uint8_t>(std::move(v));
    nb::capsule deleter(data, [](void* p) noexcept { delete static_cast<std::vector<std::uint8_t>*>(p); });
    return OutFlags(reinterpret_cast<bool*>(data->data()), {n}, deleter);
}

// The total of `mos`, each value finite and not negative.
double check_finite_nonneg(const CVec& mos) {
    const double* m = need("mos", mos).data();
    double total = 0.0;
    for (std::size_t i = 0, n = mos.shape(0); i < n; ++i) {
        // The negated comparison catches NaN along with negative values, and isfinite catches
        // infinity. The sum itself can still overflow to infinity when the sizes are huge, which
        // points_allowed copes with.
        if (!(m[i] >= 0.0) || !std::isfinite(m[i])) fail("mos must hold finite non-negative values.");
        total += m[i];
    }
    return total;
}

std::string number_text(double v) {
    // Ten significant digits with sign, point and a three-digit exponent take at most 17
    // characters, so 32 bytes suffice.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Most points a systematic draw may place: those start + k * interval below
// the sizes' total, one more for the rounding of the total, and never more
// than an int32 count.
constexpr std::int64_t kMostPoints = std::numeric_limits<std::int32_t>::max();

std::int64_t points_allowed(double total, double start, double interval) {
    // Counts the points below the total. With total 10, start 1 and interval 3 it is ceil(9 / 3) =
    // 3, for the points 1, 4 and 7, and the function then allows 4. A start at or past the total
    // gives 0, so one point is allowed.
    const double below = total > start ? std::ceil((total - start) / interval) : 0.0;
    // Compared as doubles before the cast, because converting a value too large for the integer
    // type is undefined. An infinite quotient also ends here and yields the cap.
    if (!(below < static_cast<double>(kMostPoints - 1))) return kMostPoints;
    return static_cast<std::int64_t>(below) + 1;
}

std::tuple<OutCodes, OutCodes> group_order(CodeArray codes, std::int64_t n_groups) {
    const std::size_t n = need("codes", codes).shape(0);
    check_count("n_groups", n_groups, n);
    const auto g = static_cast<std::size_t>(n_groups);
    // Must precede the core call, which goes by these codes to place rows into g groups.
    check_codes("codes", codes, g);
    // One offset more than there are groups, so that group j spans offsets[j] to offsets[j + 1] in
    // order, with equal offsets for an empty group.
    std::vector<std::int64_t> order(n), offsets(g + 1);
    {
        nb::gil_scoped_release release;
        select::group_order(codes.data(), n, g, order.data(), offsets.data());
    }
    return {codes_out(std::move(order)), codes_out(std::move(offsets))};
}

OutCodes systematic_hits(CVec mos, std::int64_t n_points, double start, double interval) {
    if (n_points < 0) fail("n_points must be 0 or more.");
    // Has to come before points_allowed, which divides by interval and subtracts start. NaN is
    // refused by isfinite.
    if (!std::isfinite(start) || !std::isfinite(interval) || !(interval > 0.0) || start < 0.0) {
        fail("start must be finite and >= 0, interval finite and > 0.");
    }
    const double total = check_finite_nonneg(mos);
    const std::int64_t most = points_allowed(total, start, interval);
    // Bounds the work the core can be asked for, and names the numbers behind the limit in the
    // message.
    if (n_points > most) {
        fail("n_points is " + std::to_string(n_points) + "; the sizes allow at most " + std::to_string(most) +
             " points start + k * interval (total of mos " + number_text(total) + ", start " +
             number_text(start) + ", interval " + number_text(interval) + ").");
    }
    const std::size_t n = mos.shape(0);
    std::vector<std::int64_t> hits(n);
    {
        nb::gil_scoped_release release;
        select::systematic_hits(mos.data(), n, n_points, start, interval, hits.data());
    }
    return codes_out(std::move(hits));
}

OutVec inclusion_probs(CVec mos, double total, std::int64_t n_sample, const std::string& kind) {
    // Left unset at first: each branch below either assigns it or fails, so it has a value by the
    // time it is used.
    select::PiKind k;
    if (kind == "wr") k = select::PiKind::WithReplacement;
    else if (kind == "share") k = select::PiKind::Share;
    else if (kind == "sys") k = select::PiKind::Systematic;
    else if (kind == "murphy") k = select::PiKind::Murphy;
    else fail("kind must be one of 'wr', 'share', 'sys', 'murphy'.");
    if (n_sample < 0) fail("n_sample must be 0 or more.");
    if (!(total > 0.0) || !std::isfinite(total)) fail("total must be finite and > 0.");
    const std::size_t n = need("mos", mos).shape(0);
    std::vector<double> out(n);
    bool ok;
    {
        nb::gil_scoped_release release;
        ok = select::inclusion_probs(mos.data(), n, total, n_sample, k, out.data());
    }
    // The core reports this case by its return value, and the exception is raised only once the
    // GIL is held again. It reaches Python as a RuntimeError, and the partly filled output is
    // dropped.
    if (!ok) throw std::runtime_error("Invalid state: some base probability equals 1.");
    return vec_out(std::move(out));
}

std::tuple<OutFlags, OutVec, std::int64_t> certainty_units(CVec mos, double total, std::int64_t n_sample) {
    if (n_sample < 0) fail("n_sample must be 0 or more.");
    if (!(total > 0.0) || !std::isfinite(total)) fail("total must be finite and > 0.");
    // Called for its checks alone; the sum it returns is not used, as total comes from the caller.
    check_finite_nonneg(mos);
    const std::size_t n = mos.shape(0);
    std::vector<std::uint8_t> cert(n);
    std::vector<double> pi(n);
    std::int64_t left;
    {
        nb::gil_scoped_release release;
        left = select::certainty_units(mos.data(), n, total, n_sample, cert.data(), pi.data());
    }
    return {flags_out(std::move(cert)), vec_out(std::move(pi)), left};
}

std::tuple<std::int64_t, OutCodes, OutVec> brewer_weights(CVec pi, CFlags avail, std::int64_t m, double a,
                                                          std::int64_t step) {
    const std::size_t n = need("pi", pi).shape(0);
    check_len("avail", avail, n);
    if (m < 1 || step < 1 || step > m) fail("need 1 <= step <= m.");
    const double* p = pi.data();
    for (std::size_t i = 0; i < n; ++i) {
        // NaN fails this test as well, and the message gives the first offending row, counted from
        // 0.
        if (!(p[i] >= 0.0 && p[i] <= 1.0)) {
            fail("pi holds " + number_text(p[i]) + " at row " + std::to_string(i) +
                 "; inclusion probabilities lie in [0, 1].");
        }
    }
    // Also refuses NaN. For m = 3, a may be anything from 0 to 3 inclusive.
    if (!(a >= 0.0 && a <= static_cast<double>(m))) {
        fail("a is " + number_text(a) + "; the inclusion probabilities of the units drawn sum to 0..m.");
    }
    // Sized for the largest possible answer, one entry per row, because the number of positions is
    // known only after the call.
    std::vector<std::int64_t> idx(n);
    std::vector<double> w(n);
    std::size_t count = 0;
    std::int64_t pick;
    {
        nb::gil_scoped_release release;
        pick = select::brewer_weights(pi.data(), avail.data(), n, m, a, step, idx.data(), w.data(), &count);
    }
    // Cuts both arrays to the entries written, keeping positions and weights paired: with 5 rows
    // and a count of 3, each is returned with length 3.
    idx.resize(count);
    w.resize(count);
    return {pick, codes_out(std::move(idx)), vec_out(std::move(w))};
}

}  // namespace

void register_select(nb::module_& m) {
    m.def("select_group_order", &group_order, nb::arg("codes"), nb::arg("n_groups"),
          "Rows grouped by dense code (stable): returns (order, offsets), offsets of length n_groups + 1.");
    m.def("select_systematic_hits", &systematic_hits, nb::arg("mos"), nb::arg("n_points"), nb::arg("start"),
          nb::arg("interval"),
          "Hits per unit of the systematic points start + k * interval over the cumulated sizes.");
    m.def("select_inclusion_probs", &inclusion_probs, nb::arg("mos"), nb::arg("total"), nb::arg("n_sample"),
          nb::arg("kind"), "First-order inclusion probabilities: kind 'wr', 'share', 'sys' or 'murphy'.");
    m.def("select_certainty_units", &certainty_units, nb::arg("mos"), nb::arg("total"), nb::arg("n_sample"),
          "Certainty units of a PPS draw without replacement: returns (cert, pi, n_left).");
    m.def("select_brewer_weights", &brewer_weights, nb::arg("pi"), nb::arg("avail"), nb::arg("m"),
          nb::arg("a"), nb::arg("step"),
          "Weights of one draw of Brewer's method: returns (forced_pick or -1, positions, weights).");
}

}  // namespace orvan::bind
