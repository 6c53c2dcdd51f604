#pragma once

// The filter drivers of the `filter=NAME` attribute, run as git runs them: `filter.NAME.clean` on the way into
// the repository, `filter.NAME.smudge` on the way out to the work tree, each a shell command that gets the
// content on its standard input (with %f the quoted path) and answers the converted content, in the work
// tree's top folder. A command that fails leaves the content as it was, unless `filter.NAME.required` is set:
// then the step fails with git's own words ("PATH: clean filter 'NAME' failed"). A driver with a
// `filter.NAME.process` is spoken to in git's long-running process protocol instead, one process per file.

namespace gc {

// Registers the drivers with libgit2, after its filters for line endings and ident on the way in and before
// them on the way out, as git orders them. Once per process, before any filtering: libgit2's registry is not
// safe to change while filters run.
void register_filter_driver();

} // namespace gc
