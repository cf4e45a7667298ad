# fish completion for tarn: its commands, their options, and after a
# confined command line's first word the words of that command.

set -l commands init add remove sync lock run shell status report allow trust doctor gc uv

complete -c tarn -f
complete -c tarn -l json -d 'Emit machine-readable JSON instead of prose'
complete -c tarn -l project -x -a '(__fish_complete_directories)' -d 'Operate on this project instead of searching upward'
complete -c tarn -s h -l help -d 'Print help'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'Print version'

complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a init -d 'Create or adopt a project and build its environment'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a add -d 'Add dependencies (resolves in a staging copy, then syncs)'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a remove -d 'Remove dependencies'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a sync -d 'Install the locked dependencies into the environment'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a lock -d 'Update the lockfile without touching the environment'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a run -d 'Run a command inside the run boundary'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a shell -d 'Open an interactive shell inside the run boundary'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a status -d 'Show the environment and the policy that is enforced'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a report -d 'Show what ran, what was denied, and what was redacted'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a allow -d 'Allow the run phase to reach a host'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a trust -d 'Accept the current tarn.toml as the trusted baseline'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Report what this host can enforce'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a gc -d 'Remove state for projects that no longer exist, and prune caches'
complete -c tarn -n "not __fish_seen_subcommand_from $commands" -a uv -d 'Run an arbitrary uv command inside the install boundary'

complete -c tarn -n '__fish_seen_subcommand_from init' -l python -x -d 'Python version for uv to use'
complete -c tarn -n '__fish_seen_subcommand_from init' -l replace-venv -d 'Replace an existing .venv directory with a link'
complete -c tarn -n '__fish_seen_subcommand_from init' -l no-sync -d 'Set up the project without building the environment'
complete -c tarn -n '__fish_seen_subcommand_from add remove' -l group -x -d 'Dependency group'
complete -c tarn -n '__fish_seen_subcommand_from add remove' -l dev -d 'Development dependency'
complete -c tarn -n '__fish_seen_subcommand_from add remove lock uv' -l in-place -d 'Resolve in the project directory instead of a staging copy'
complete -c tarn -n '__fish_seen_subcommand_from sync' -l frozen -d 'Fail instead of updating a stale lockfile'
complete -c tarn -n '__fish_seen_subcommand_from lock' -l check -d 'Check that the lockfile is current without writing it'
complete -c tarn -n '__fish_seen_subcommand_from run shell' -l allow-net -x -d 'Let this command reach a host, for this invocation only'
complete -c tarn -n '__fish_seen_subcommand_from run' -l agent -x -a 'claude codex' -d 'Run a coding agent without its API credential'
complete -c tarn -n '__fish_seen_subcommand_from run' -a '(__fish_complete_subcommand --fcs-skip=2)'
complete -c tarn -n '__fish_seen_subcommand_from report' -l limit -x -d 'How many recent commands to show'
complete -c tarn -n '__fish_seen_subcommand_from report' -l suggest -d 'Print a tarn.toml stanza allowing what was blocked'
complete -c tarn -n '__fish_seen_subcommand_from gc' -l prune -d 'Actually delete'
complete -c tarn -n '__fish_seen_subcommand_from gc' -l cache -d "Include this project's wheel cache"
complete -c tarn -n '__fish_seen_subcommand_from sync uv' -F
