#pragma once

#include <csignal>
#include <sys/resource.h>

namespace tovra {

// While it lives, no regular file of this process grows (RLIMIT_FSIZE of 0, as on a
// full disk): every write fails, while a file with no bytes can still be made and
// any file removed.
class FileTakesNoWrite {
public:
    FileTakesNoWrite()
    {
        _signal = std::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
        getrlimit(RLIMIT_FSIZE, &_before);
        const rlimit none{0, _before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FileTakesNoWrite()
    {
        setrlimit(RLIMIT_FSIZE, &_before);
        std::signal(SIGXFSZ, _signal);
    }
    FileTakesNoWrite(const FileTakesNoWrite &) = delete;
    FileTakesNoWrite &operator=(const FileTakesNoWrite &) = delete;

private:
    rlimit _before{};
    void (*_signal)(int) = SIG_DFL;
};

} // namespace tovra
