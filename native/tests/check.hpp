// A small test harness for the native engines: test cases register themselves,
// checks record failures and let the case go on, `main` (main.cpp) runs them.
//
//     TEST_CASE("group sums: weighted, one column") {
//         CHECK(x == 1);
//         CHECK_EQ(n, 3u);
//         CHECK_NEAR(v, 0.25, 1e-12);
//         CHECK_THROWS_AS(f(), std::invalid_argument);
//     }
#pragma once

#include <cmath>
#include <cstddef>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace orvan::test {

// Collects test cases before main and counts failures while they run. TEST_CASE expands to a
// function plus a static Registrar, whose constructor appends a Case to the shared list from
// cases(). The CHECK macros capture the expression text and location, and every failing check ends
// in fail(), which raises the counter from failed_checks() and prints to stderr. Nothing here
// resets that counter, so a per-case count needs the runner to reset or compare it between cases.
struct Case {
    const char* name;
    const char* file;
    int line;
    void (*fn)();
};

// The function-local static is built on first use, so registrars in different source files can
// append during static initialization in whatever order those files are initialized.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

// Failed checks of the case running now.
inline std::size_t& failed_checks() {
    static std::size_t n = 0;
    return n;
}

// Only the pointers are stored, so name and file must outlive the list, as string literals do.
struct Registrar {
    Registrar(const char* name, const char* file, int line, void (*fn)()) {
        cases().push_back(Case{name, file, line, fn});
    }
};

inline void fail(const char* file, int line, const std::string& what) {
    ++failed_checks();
    std::cerr << file << ":" << line << ": check failed: " << what << "\n";
}

template <typename A, typename B>
void check_eq(const A& a, const B& b, const char* expr, const char* file, int line) {
    // Plain ==, so two NaN values count as different here.
    if (a == b) return;
    std::ostringstream os;
    os << expr << " (" << a << " != " << b << ")";
    fail(file, line, os.str());
}

// |a - b| <= tol * max(1, |b|); NaN matches NaN only.
inline void check_near(double a, double b, double tol, const char* expr, const char* file, int line) {
    if (std::isnan(a) && std::isnan(b)) return;
    // The scale comes from b alone: with tol 0.01, b = 200 allows a difference of 2, while b = 0.5
    // allows 0.01. If just one side is NaN the comparison is false and the check fails.
    if (std::fabs(a - b) <= tol * std::fmax(1.0, std::fabs(b))) return;
    std::ostringstream os;
    // 17 significant digits tell any two distinct doubles apart.
    os.precision(17);
    os << expr << " (" << a << " vs " << b << ")";
    fail(file, line, os.str());
}

inline void check_all_near(const std::vector<double>& a, const std::vector<double>& b, double tol,
                           const char* expr, const char* file, int line) {
    // Returning here keeps the loop from indexing past the end of b.
    if (a.size() != b.size()) {
        std::ostringstream os;
        os << expr << " (size " << a.size() << " != " << b.size() << ")";
        fail(file, line, os.str());
        return;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::ostringstream os;
        os << expr << " [" << i << "]";
        check_near(a[i], b[i], tol, os.str().c_str(), file, line);
    }
}

}  // namespace orvan::test

#define ORVAN_TEST_CAT2(a, b) a##b
// The extra level lets __LINE__ expand before ## pastes it, giving orvan_test_case_12 rather than
// orvan_test_case___LINE__.
#define ORVAN_TEST_CAT(a, b) ORVAN_TEST_CAT2(a, b)
// The function is declared first so the registrar can take its address; the trailing header takes
// the braces after TEST_CASE as its body.
#define ORVAN_TEST_CASE_IMPL(name, fn)                                                                   \
    static void fn();                                                                                    \
    static const ::orvan::test::Registrar ORVAN_TEST_CAT(fn, _registrar){name, __FILE__, __LINE__, &fn}; \
    static void fn()
#define TEST_CASE(name) ORVAN_TEST_CASE_IMPL(name, ORVAN_TEST_CAT(orvan_test_case_, __LINE__))

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) ::orvan::test::fail(__FILE__, __LINE__, #cond); \
    } while (false)
#define CHECK_EQ(a, b) ::orvan::test::check_eq((a), (b), #a " == " #b, __FILE__, __LINE__)
#define CHECK_NEAR(a, b, tol) ::orvan::test::check_near((a), (b), (tol), #a " ~ " #b, __FILE__, __LINE__)
#define CHECK_ALL_NEAR(a, b, tol) \
    ::orvan::test::check_all_near((a), (b), (tol), #a " ~ " #b, __FILE__, __LINE__)
// Types derived from the given one also match. Any other exception is swallowed and reported like
// no throw at all, so the case goes on.
#define CHECK_THROWS_AS(expr, type)                                                          \
    do {                                                                                     \
        bool orvan_thrown_ = false;                                                          \
        try {                                                                                \
            (void)(expr);                                                                    \
        } catch (const type&) {                                                              \
            orvan_thrown_ = true;                                                            \
        } catch (...) {                                                                      \
        }                                                                                    \
        if (!orvan_thrown_) ::orvan::test::fail(__FILE__, __LINE__, #expr " throws " #type); \
    } while (false)
