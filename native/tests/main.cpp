// Runs every registered test case (or those whose name contains argv[1]) and
// prints one line per failed case and a closing "N passed, N failed" line.
#include <cstring>
#include <exception>
#include <iostream>

#include "check.hpp"

int main(int argc, char** argv) {
    const char* filter = argc > 1 ? argv[1] : nullptr;
    std::size_t passed = 0, failed = 0;
    for (const auto& c : orvan::test::cases()) {
        if (filter != nullptr && std::strstr(c.name, filter) == nullptr) continue;
        orvan::test::failed_checks() = 0;
        try {
            c.fn();
        } catch (const std::exception& e) {
            orvan::test::fail(c.file, c.line, std::string("unexpected exception: ") + e.what());
        } catch (...) {
            orvan::test::fail(c.file, c.line, "unexpected exception");
        }
        if (orvan::test::failed_checks() == 0) {
            ++passed;
        } else {
            ++failed;
            std::cerr << "FAILED: " << c.name << "\n";
        }
    }
    std::cout << "native: " << passed << " passed, " << failed << " failed\n";
    return failed == 0 && passed > 0 ? 0 : 1;
}
