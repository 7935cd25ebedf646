// Prints the PC/SC readers, one per line; exit status 0 when there is one,
// 1 when none is attached, 2 when PC/SC itself fails. The first thing to
// run when the bridge sees no reader; the quick start uses it too.
#include <iostream>

#include "common/library_search.hpp"
#include "no_service_hint.hpp"
#include "reader/reader.hpp"

int main() {
    velnor::restrict_library_search();
    try {
        const auto readers = velnor::list_readers();
        if (readers.empty()) std::cerr << "No reader attached.\n";
        for (const auto& name : readers) std::cout << name << '\n';
        return readers.empty() ? 1 : 0;
    } catch (const velnor::PcscError& error) {
        std::cerr << error.what() << '\n';
        if (error.kind() == velnor::PcscFailure::service_missing)
            std::cerr << velnor::no_service_hint() << '\n';
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 2;
    }
}
