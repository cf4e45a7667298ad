// Who may have a box in this project at the same time. Code in a run box can
// write the project, including every file uv reads (pyproject.toml, uv.lock,
// uv.toml, .python-version). An install checks those files against the
// trusted policy and then hands them to uv; a run box alive in between could
// swap them after the check and restore them after uv's read. So an install
// holds the project exclusively from its trust check to its end, and runs and
// shells hold it shared: while tarn checks and uv reads, no other box of this
// project exists (every box dies with the tarn process that started it).
#pragma once

#include "base/error.h"
#include "kvo/unique_fd.h"
#include "project/project.h"

namespace tarn {

class BoxLock {
public:
    // For an install: refused while a run, shell or other install is active.
    static Result<BoxLock> exclusive(const Project& project);
    // For a run or shell: refused while an install is active.
    static Result<BoxLock> shared(const Project& project);

private:
    explicit BoxLock(kvo::UniqueFd fd) : fd_(std::move(fd)) {}
    static Result<BoxLock> take(const Project& project, int operation, bool for_install);

    kvo::UniqueFd fd_;
};

}  // namespace tarn
