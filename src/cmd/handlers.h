// One handler per subcommand. Each returns the process's exit status or a
// TarnError, which only main prints.
#pragma once

#include "cli/cli.h"
#include "cmd/ctx.h"
#include "base/error.h"

namespace tarn::cmd {

Result<int> init(const Ctx& ctx, const InitArgs& args);
Result<int> add(const Ctx& ctx, const AddArgs& args);
Result<int> remove(const Ctx& ctx, const RemoveArgs& args);
Result<int> sync(const Ctx& ctx, const SyncArgs& args);
Result<int> lock(const Ctx& ctx, const LockArgs& args);
Result<int> run(const Ctx& ctx, const RunArgs& args);
Result<int> shell(const Ctx& ctx, const ShellArgs& args);
Result<int> status(const Ctx& ctx);
Result<int> report(const Ctx& ctx, const ReportArgs& args);
Result<int> allow(const Ctx& ctx, const AllowArgs& args);
Result<int> trust(const Ctx& ctx);
Result<int> doctor(const Ctx& ctx);
Result<int> gc(const Ctx& ctx, const GcArgs& args);
Result<int> passthrough(const Ctx& ctx, const UvArgs& args);

}  // namespace tarn::cmd
