/*
 * Gives Python the weighted quantiles, windows and median scores of a column, each computed by a
 * core routine that works on raw pointers. The free functions check lengths and values while they
 * hold the GIL, drop it for the core call, and build their NumPy results after taking it back.
 * KeptRowsDistribution does the same for rows chosen by a mask, but holds on to its arrays and to
 * one core object, so that repeated reads share the work of placing rows in buckets. Python
 * obtains such an object from the module function registered last, which checks the arrays through
 * the constructor.
 */
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include "orvan/median.hpp"
#include "orvan/median_rows.hpp"

namespace orvan::bind {

namespace {

// The rule of each share p[j] (rule[j]: 0 lower .. 4 linear), each share in [0, 1].
std::vector<quantile::Rule> checked_rules(const CVec& p, const CCodes& rule) {
    // The length of p sets the count of shares; rule must match it, because the loop reads both
    // arrays by the same index.
    const std::size_t k = need("p", p).shape(0);
    check_len("rule", rule, k);
    const double* ps = p.data();
    std::vector<quantile::Rule> rules(k);
    for (std::size_t j = 0; j < k; ++j) {
        // Written as a negated conjunction so that NaN fails too: both comparisons are false for
        // it, whereas testing p < 0 or p > 1 would let it through.
        if (!(ps[j] >= 0.0 && ps[j] <= 1.0)) fail("p must be in [0, 1].");
        const std::int64_t r = rule.data()[j];
        // The range is tested on the 64-bit code before the cast, so that only 0 to 4 can become a
        // Rule; -1 or 5 stops here.
        if (r < 0 || r > 4)
            fail("rule must be 0 (lower), 1 (higher), 2 (middle), 3 (nearest) or 4 (linear).");
        rules[j] = static_cast<quantile::Rule>(r);
    }
    return rules;
}

// The quantiles of y at the shares p[j] under rule[j] (see weighted_quantile).
OutVec weighted_quantiles(const CVec& y, const CVec& w, const CVec& p, const CCodes& rule) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    // Checks p and rule together, and the size of the result stands for the length of both from
    // here on.
    const std::vector<quantile::Rule> rules = checked_rules(p, rule);
    const std::size_t k = rules.size();
    // Unlike the share test in checked_rules, this concerns the data itself: a NaN has no place in
    // an ordering of values, so it is refused before the core runs.
    check_no_nan("y", y);
    check_no_nan("w", w);
    std::vector<double> out(k);
    {
        // The inner scope ends before vec_out, since making a Python array needs the GIL back.
        // Only raw pointers and plain vectors are used inside it.
        nb::gil_scoped_release release;
        quantile::weighted_quantiles(y.data(), w.data(), n, p.data(), rules.data(), k, out.data());
    }
    return vec_out(std::move(out));
}

// The weights of the rows of y below q, in row order.
OutVec weights_below(const CVec& y, const CVec& w, double q) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    // Declared outside the unlocked scope and filled by assignment, as the number of rows below q
    // is known only once the core has gone over y.
    std::vector<double> out;
    {
        nb::gil_scoped_release release;
        out = quantile::weights_below(y.data(), w.data(), n, q);
    }
    return vec_out(std::move(out));
}

// The rows of y within [lo, hi]: (values, weights, weights of the rows below lo, rows above hi).
nb::tuple window_rows(const CVec& y, const CVec& w, double lo, double hi) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    quantile::Window win;
    {
        nb::gil_scoped_release release;
        win = quantile::window_rows(y.data(), w.data(), n, lo, hi);
    }
    // A plain count, read before the three vectors of win are moved into arrays. Moving them hands
    // over their storage instead of copying the rows.
    const std::size_t over = win.over;
    return nb::make_tuple(vec_out(std::move(win.y)), vec_out(std::move(win.w)),
                          vec_out(std::move(win.w_under)), over);
}

// quantile::window_read of the rows of a window (finite values and weights): (whether it tells, its read).
nb::tuple window_read(const CVec& y, const CVec& w, double under, bool any_under, std::size_t over,
                      double total, double p) {
    const std::size_t m = need("y", y).shape(0);
    check_len("w", need("w", w), m);
    // Set beforehand so that an answer of False is paired with 0.0 where the core writes no read.
    double out = 0.0;
    bool told = false;
    {
        nb::gil_scoped_release release;
        told = quantile::window_read(y.data(), w.data(), m, under, any_under, over, total, p, out);
    }
    return nb::make_tuple(told, out);
}

// The median's two score columns over every row (see orvan/median_rows.hpp);
// with `kept`, y holds the rows kept alone.
nb::tuple share_scores(const CVec& y, double above, double below, double share, std::optional<CBytes> kept) {
    const std::size_t m = need("y", y).shape(0);
    // A null k stands for a call without a mask, and decides below whether the kept rows are
    // indexed.
    const std::uint8_t* k = kept ? need("kept", *kept).data() : nullptr;
    // The scores have one entry per row of the mask when there is one, else one per value of y.
    // With a mask of 5 rows of which 3 are kept, y must hold 3 values while both columns returned
    // hold 5.
    const std::size_t n = kept ? kept->shape(0) : m;
    // Optional, so that it is built only for a mask, and declared here so that it outlives the
    // unlocked scope that fills it and can serve the scoring pass.
    std::optional<spread::KeptRows> rows;
    if (k) {
        {
            nb::gil_scoped_release release;
            rows.emplace(k, n);
        }
        // This check has to wait for the index, which counts the rows kept, and has to come before
        // the scoring pass, which reads one value of y per row kept.
        check_len("y", m, rows->count);
    }
    // every entry is written by the pass: left uninitialised until then
    FreshArray<double> a(n), b(n);
    {
        nb::gil_scoped_release release;
        if (rows) quantile::kept_share_scores(*rows, y.data(), above, below, share, a.p, b.p);
        else quantile::share_scores(y.data(), n, above, below, share, a.p, b.p);
    }
    return nb::make_tuple(a.release(), b.release());
}

// Whether every row kept (`kept`: one bool per row) holds a finite value
// and a finite weight (what the rows left out hold is not read).
bool kept_finite(const CVec& y, const CVec& w, const CBytes& kept) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", need("w", w), n);
    check_len("kept", need("kept", kept), n);
    // The guard lasts until the function returns. That is allowed here because the result is a
    // plain bool, turned into a Python object only after the guard is gone.
    nb::gil_scoped_release release;
    return quantile::kept_finite(y.data(), w.data(), kept.data(), n);
}

// The distribution of the rows kept of y and w (`kept`: one bool per row),
// read through the mask: see quantile::KeptQuantiles and
// orvan/median_rows.hpp. Holds its arrays; the rows are placed in buckets
// once, for every read of its quantiles.
class KeptRowsDistribution {
   public:
    // Takes the arrays by value and moves them into members: the core object is given raw pointers
    // into them and later methods pass those pointers again, so the arrays must live as long as
    // this object.
    KeptRowsDistribution(CVec y, CVec w, CBytes kept)
        : y_(std::move(y)), w_(std::move(w)), kept_(std::move(kept)) {
        // Reads the members, not the parameters, which have been moved from by now. The checks
        // come before the core object is made, as it goes by n_ for all three arrays.
        n_ = need("y", y_).shape(0);
        check_len("w", need("w", w_), n_);
        check_len("kept", need("kept", kept_), n_);
        nb::gil_scoped_release release;
        q_ = std::make_unique<quantile::KeptQuantiles>(y_.data(), w_.data(), kept_.data(), n_);
    }

    std::size_t count() const { return q_->count(); }

    // May have to run the pass that places the rows in buckets if no earlier read has done so,
    // which is why it is not const and gives up the GIL.
    bool finite() {
        nb::gil_scoped_release release;
        return q_->finite();
    }

    // One column of share_scores over every row (read off the rows' buckets
    // where it can: see orvan/median_rows.hpp), written in the distribution's
    // own buffer: the array returned is a view of it, and the next call
    // writes over it.
    nb::ndarray<nb::numpy, double, nb::ndim<1>> share_score(bool upper, double at, double share) {
        // Allocated on the first call and reused afterwards, which works because n_ stays fixed
        // once the object is built. An empty distribution still asks for one double, so the
        // request is not for zero bytes. The storage must suit std::free, which the deleter calls.
        if (!scores_) scores_.reset(static_cast<double*>(fresh_bytes((n_ > 0 ? n_ : 1) * sizeof(double))));
        {
            nb::gil_scoped_release release;
            quantile::share_score(q_->row_buckets(), y_.data(), n_, upper, at, share, scores_.get());
        }
        // The owner passed is the Python object that wraps this instance, so a view keeps the
        // distribution, and with it the buffer, alive. A caller who needs two columns at once must
        // copy the first before asking for the second.
        return nb::ndarray<nb::numpy, double, nb::ndim<1>>(scores_.get(), {n_}, nb::find(this));
    }

    OutVec quantiles(const CVec& p, const CCodes& rule) {
        // Runs before the GIL is dropped and before the core sees p, so a bad share or rule raises
        // without starting any bucket work from this call.
        const std::vector<quantile::Rule> rules = checked_rules(p, rule);
        const std::size_t k = rules.size();
        std::vector<double> out(k);
        {
            nb::gil_scoped_release release;
            q_->quantiles(p.data(), rules.data(), k, out.data());
        }
        return vec_out(std::move(out));
    }

    // (the weights' total, the weight of the rows below q)
    nb::tuple weight_sums(double q) const {
        // The number of rows below q is found first because np.sum adds pairwise, splitting by the
        // number of terms. To give the same bits while streaming over the rows, the core needs the
        // length of each sum, count() and this one, before it starts.
        const std::size_t below_rows = q_->rows_below(q);
        quantile::KeptSums sums;
        {
            nb::gil_scoped_release release;
            sums = quantile::kept_sums(y_.data(), w_.data(), kept_.data(), n_, q_->count(), q, below_rows,
                                       q_->row_buckets());
        }
        return nb::make_tuple(sums.total, sums.below);
    }

    nb::list windows(const CVec& lo, const CVec& hi) const {
        const std::size_t k = need("lo", lo).shape(0);
        check_len("hi", need("hi", hi), k);
        std::vector<std::size_t> under(k);
        // One count per window, needed ahead of the pass for the same reason as in weight_sums:
        // the weights below lo[j] are to add up exactly as np.sum would add them.
        for (std::size_t j = 0; j < k; ++j) under[j] = q_->rows_below(lo.data()[j]);
        std::vector<quantile::KeptWindow> wins;
        {
            nb::gil_scoped_release release;
            wins = quantile::kept_windows(y_.data(), w_.data(), kept_.data(), n_, lo.data(), hi.data(), k,
                                          under.data(), q_->row_buckets());
        }
        nb::list out;
        // Taken by non-const reference so that the vectors of each window can be moved out. The
        // list keeps the order of the windows asked for.
        for (quantile::KeptWindow& win : wins) {
            const std::size_t under_rows = win.under_rows, over = win.over;
            const double below = win.under;
            out.append(nb::make_tuple(vec_out(std::move(win.y)), vec_out(std::move(win.w)), below, under_rows,
                                      over));
        }
        return out;
    }

   private:
    CVec y_, w_;
    CBytes kept_;
    std::size_t n_ = 0;
    // Held by pointer because it can be made only after the lengths are checked in the constructor
    // body. It also keeps its address when the distribution itself is moved.
    std::unique_ptr<quantile::KeptQuantiles> q_;
    // Pairs the buffer with std::free; the default deleter would call delete[] on storage that did
    // not come from new[].
    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    std::unique_ptr<double[], Free> scores_;  // the buffer of share_score
};

}  // namespace

void register_quantile(nb::module_& m) {
    m.def("weighted_quantiles", &weighted_quantiles, nb::arg("y"), nb::arg("w"), nb::arg("p"),
          nb::arg("rule"),
          "The quantiles of y at the shares p[j] under the rules rule[j] (float64): each the very number "
          "weighted_quantile(y, w, p[j], rule[j]) gives, the rows placed in buckets once for all of them.");
    m.def("weights_below", &weights_below, nb::arg("y"), nb::arg("w"), nb::arg("q"),
          "The weights of the rows whose value y is below q, in row order (float64).");
    m.def("window_rows", &window_rows, nb::arg("y"), nb::arg("w"), nb::arg("lo"), nb::arg("hi"),
          "The rows of non-zero weight whose value lies in [lo, hi] or is NaN: (their values, their "
          "weights, the weights of the rows of non-zero weight below lo, the count of those above hi), "
          "rows in row order.");
    m.def(
        "window_read", &window_read, nb::arg("y"), nb::arg("w"), nb::arg("under"), nb::arg("any_under"),
        nb::arg("over"), nb::arg("total"), nb::arg("p"),
        "The linearly interpolated quantile at share p read off the rows of a window (finite values and "
        "weights, in row order), the weight below it (any_under: some row lies below it), the count of rows "
        "above it and the weights' total: (False, 0.0) where the window cannot tell, else (True, the read).");
    m.def("share_scores", &share_scores, nb::arg("y"), nb::arg("above"), nb::arg("below"), nb::arg("share"),
          nb::arg("kept") = nb::none(),
          "Per row, (0.5 where y > above else -0.5, 1 - share where y < below else -share); NaN is "
          "neither above nor below. With kept (one bool per row), y holds the rows kept alone and the "
          "rows left out score as NaN does.");
    // No constructor is registered, so Python cannot create the class by calling it; instances
    // come from kept_rows_distribution below.
    nb::class_<KeptRowsDistribution>(
        m, "KeptRowsDistribution",
        "The weighted distribution of the rows kept of y and w (kept: one bool per row), read through the "
        "mask: every read is that of y[kept] and w[kept] (the same bits), no row left out is read.")
        .def_prop_ro("count", &KeptRowsDistribution::count, "The rows kept.")
        .def_prop_ro("finite", &KeptRowsDistribution::finite,
                     "Whether every row kept holds a finite value and a finite weight (told by the pass that "
                     "places the rows in buckets, made here where no read has made it yet).")
        .def("share_score", &KeptRowsDistribution::share_score, nb::arg("upper"), nb::arg("at"),
             nb::arg("share"),
             "One column of share_scores at every row kept (the rows left out hold any score): with upper, "
             "the first (share_scores(y, at, ., share)[0]), else the second (share_scores(y, ., at, "
             "share)[1]); read off the buckets the rows are placed in where the distribution has them. The "
             "array is a view of the distribution's own buffer: the next call writes over it.")
        .def("quantiles", &KeptRowsDistribution::quantiles, nb::arg("p"), nb::arg("rule"),
             "weighted_quantiles of the rows kept (the rows placed in buckets once for every call).")
        .def("weight_sums", &KeptRowsDistribution::weight_sums, nb::arg("q"),
             "(np.sum(w[kept]), np.sum(weights_below(y[kept], w[kept], q))): the same bits, in one pass "
             "over the rows without gathering them.")
        .def("windows", &KeptRowsDistribution::windows, nb::arg("lo"), nb::arg("hi"),
             "Per window [lo[j], hi[j]], window_rows of the rows kept, the weights below lo[j] summed as "
             "np.sum sums them: (values, weights, that sum, the count of rows below lo[j], the count of rows "
             "above hi[j]); one pass over the rows for every window.");
    m.def("kept_finite", &kept_finite, nb::arg("y"), nb::arg("w"), nb::arg("kept"),
          "Whether every row kept (kept: one bool per row) holds a finite value y and a finite weight w; "
          "the rows left out are not read.");
    m.def(
        "kept_rows_distribution",
        [](CVec y, CVec w, CBytes kept) {
            // Returned by value and moved into the Python instance. The unique_ptr members rule
            // out copying, so the class must stay movable for this to compile.
            return KeptRowsDistribution(std::move(y), std::move(w), std::move(kept));
        },
        nb::arg("y"), nb::arg("w"), nb::arg("kept"),
        "The KeptRowsDistribution of the rows kept of y and w (float64, one per row; kept: one bool per "
        "row), its rows placed in buckets once.");
}

}  // namespace orvan::bind
