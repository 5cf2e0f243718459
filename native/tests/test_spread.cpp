/*
 * Checks that orvan::spread writes one output entry per row from a mask of rows kept. KeptRows is
 * built from the mask first, a Spread then carries the input and output pointers, and spread_rows
 * fills the outputs from both. Domain codes come packed, one per row kept, while the floats of the
 * first case have an entry for every row. Both cases compare each output row with a value worked
 * out from its row number.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "orvan/spread.hpp"

namespace os = orvan::spread;

TEST_CASE(
    "spread: values read per row keep the rows kept and read 0 elsewhere, with the codes placed, on 1 and 8 "
    "threads") {
    // several blocks of rows; the rows left out hold NaN, infinities and
    // values of their own, which must never reach the output
    const std::size_t n = 700003;
    std::vector<std::uint8_t> kept(n);
    std::vector<double> w(n), y(n);
    std::vector<orvan::code_t> dom_kept;
    for (std::size_t i = 0; i < n; ++i) {
        // Drops every seventh row starting with row 0, since the multiplier leaves 5 modulo 7.
        kept[i] = (i * 2654435761u) % 7 != 0 ? 1 : 0;
        w[i] = kept[i] ? 1.0 + static_cast<double>(i % 13) : std::numeric_limits<double>::quiet_NaN();
        y[i] = kept[i] ? -0.0 - static_cast<double>(i) / 7.0 : std::numeric_limits<double>::infinity();
        // Packed by rows kept, so its positions drift from those of w and y. Row 13 is pushed as
        // code 13, and the shift of 10 brings it back as 3.
        if (kept[i]) dom_kept.push_back(static_cast<orvan::code_t>(10 + i % 5));
    }
    std::vector<std::vector<double>> first;
    for (const char* threads : {"1", "8"}) {
        setenv("ORVAN_NUM_THREADS", threads, 1);
        const os::KeptRows rows(kept.data(), n);
        CHECK_EQ(rows.count, dom_kept.size());
        // Filled beforehand with values a row left out must not end with, so an entry never
        // written fails the check.
        std::vector<double> wo(n, 5.0), yo(n, 5.0);
        std::vector<orvan::code_t> dout(n, -7);
        os::Spread s;
        s.floats[0] = w.data();
        s.floats[1] = y.data();
        s.floats_out[0] = wo.data();
        s.floats_out[1] = yo.data();
        s.floats_per_row = true;
        s.domain = dom_kept.data();
        s.domain_shift = 10;
        s.outside = 5;
        s.domain_out = dout.data();
        os::spread_rows(rows, s);
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) {
            const bool k = kept[i] != 0;
            const double want_w = k ? w[i] : 0.0;
            // Compares bits, since == would accept -0.0 where 0.0 is due.
            ok = ok && std::memcmp(&wo[i], &want_w, sizeof(double)) == 0;
            const double want_y = k ? y[i] : 0.0;
            ok = ok && std::memcmp(&yo[i], &want_y, sizeof(double)) == 0;
            ok = ok && dout[i] == (k ? static_cast<orvan::code_t>(i % 5) : 5);
        }
        CHECK(ok);
        if (first.empty()) first = {wo, yo};
        else CHECK(std::memcmp(first[1].data(), yo.data(), n * sizeof(double)) == 0);
    }
    unsetenv("ORVAN_NUM_THREADS");
}

TEST_CASE("spread: no row kept, or every row, places the fills or every value in order") {
    for (const std::uint8_t k : {std::uint8_t{0}, std::uint8_t{1}}) {
        const std::size_t n = 300001;
        const std::vector<std::uint8_t> kept(n, k);
        // With no row kept the packed inputs are empty, so their pointers are null below and only
        // the domain output is asked for.
        std::vector<double> y(k ? n : 0);
        std::vector<orvan::code_t> cat(k ? n : 0), dom(k ? n : 0);
        for (std::size_t i = 0; i < y.size(); ++i) {
            y[i] = static_cast<double>(i) * 0.5;
            cat[i] = static_cast<orvan::code_t>(i % 3);
            dom[i] = static_cast<orvan::code_t>(i % 4 + 2);
        }
        const os::KeptRows rows(kept.data(), n);
        std::vector<double> yo(n, 9.0);
        std::vector<orvan::code_t> co(n, -1), dout(n, -1);
        os::Spread s;
        s.floats[1] = k ? y.data() : nullptr;
        s.floats_out[1] = k ? yo.data() : nullptr;
        s.cat = k ? cat.data() : nullptr;
        s.cat_out = k ? co.data() : nullptr;
        s.cat_fill = 7;
        s.domain = k ? dom.data() : nullptr;
        // Codes 2 to 5 become 0 to 3, which leaves 4 free to mark the rows outside.
        s.domain_shift = 2;
        s.outside = 4;
        s.domain_out = dout.data();
        os::spread_rows(rows, s);
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (k) ok = ok && yo[i] == y[i] && co[i] == cat[i] && dout[i] == dom[i] - 2;
            else ok = ok && dout[i] == 4;
        }
        CHECK(ok);
    }
}
