/*
 * Checks the repository loader against the git command line and libgit2. Each test builds a
 * throwaway repository through the GitRepo fixture and drives it into some state with git commands
 * and file writes. It then calls load_snapshot (or discover_workdir and discover_repository) and
 * compares the resulting RepoSnapshot and its DiffMap with what `git status`, `git diff
 * --numstat`, `git log` or libgit2's status list report for the same tree. Helpers in the
 * anonymous namespaces turn that output into the snapshot's own shapes, such as sets or sorted
 * vectors of path and ChangeKind and count maps, so comparisons ignore order unless order is
 * itself under test. Several tests repeat one load under different LoadTuning values and require
 * equal snapshots and diffs, so the way the scan is split between threads never changes the
 * result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "git/git_util.h"
#include "repo/change_scan.h"
#include "repo/discover.h"
#include "repo/snapshot.h"
#include "support/fixture.h"
#include "toolkit/sys/format.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;

namespace {

// Unwraps load_snapshot for tests that expect a repository. An empty result becomes an exception,
// so the test fails loudly instead of dereferencing a missing value, and the loaded snapshot and
// diffs are moved out of the holder.
LoadedSnapshot load(const GitRepo& repo) {
    auto loaded = load_snapshot(repo.path());
    if (!loaded)
        throw std::runtime_error("load_snapshot found no repository");
    return std::move(*loaded);
}

// Linear search by exact path. It returns a pointer into the list, valid only while the list lives
// unchanged, or nullptr when nothing matches; callers that dereference it directly assume the path
// is listed.
const ChangeEntry* find(const std::vector<ChangeEntry>& list, std::string_view path) {
    for (const auto& e : list)
        if (e.path == path)
            return &e;
    return nullptr;
}

using KindSet = std::set<std::pair<std::string, ChangeKind>>;

// Reduces a change list to path and kind pairs in a set, so two lists compare without regard to
// order or counts. A repeated path with the same kind collapses to one element.
KindSet kinds(const std::vector<ChangeEntry>& list) {
    KindSet out;
    for (const auto& e : list)
        out.insert({e.path, e.kind});
    return out;
}

// What `git status --porcelain=v2 -uall` says the three lists should hold.
struct CliStatus {
    // Each set holds path and kind pairs in the shape kinds() produces, so it compares directly
    // with a snapshot list.
    KindSet staged, unstaged, untracked;
};

// Parses porcelain v2 records. A '? ' record carries the path right after its prefix, while 'u '
// (unmerged) and '1 ' (ordinary) records end with the path after their last space, which holds for
// the space-free paths used here. Renames are switched off, so no '2 ' records appear.
CliStatus cli_status(const GitRepo& repo) {
    CliStatus s;
    std::istringstream in(repo.git({"status", "--porcelain=v2", "-uall", "--no-renames"}));
    // Maps one XY status letter to a kind. '.' (no change on that side) or any other letter gives
    // nullopt, and that side is then not recorded.
    auto kind_of = [](char c) -> std::optional<ChangeKind> {
        switch (c) {
        case 'A': return ChangeKind::Added;
        case 'M': return ChangeKind::Modified;
        case 'D': return ChangeKind::Deleted;
        default: return std::nullopt;
        }
    };
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("? ")) {
            s.untracked.insert({line.substr(2), ChangeKind::Untracked});
        } else if (line.starts_with("u ")) {
            // An unmerged path goes only into the staged set, as Conflicted, which is where the
            // loader lists a conflict.
            s.staged.insert({line.substr(line.rfind(' ') + 1), ChangeKind::Conflicted});
        } else if (line.starts_with("1 ")) {
            std::string path = line.substr(line.rfind(' ') + 1);
            // Column 2 is the index side and column 3 the work-tree side. For example, '1 .M ...'
            // records only an unstaged Modified, and '1 MM ...' records the path in both sets.
            if (auto k = kind_of(line[2]))
                s.staged.insert({path, *k});
            if (auto k = kind_of(line[3]))
                s.unstaged.insert({path, *k});
        }
    }
    return s;
}

// The per-file counts of `git diff --numstat` (with --cached for the staged side).
std::map<std::string, std::pair<uint32_t, uint32_t>> numstat(const GitRepo& repo, bool cached) {
    // The caller passes cached to get the index-against-HEAD counts; without it, the counts
    // compare the work tree against the index.
    std::vector<std::string> args{"diff", "--numstat", "--no-renames"};
    if (cached)
        args.push_back("--cached");
    std::istringstream in(repo.git(args));
    std::map<std::string, std::pair<uint32_t, uint32_t>> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string add, del, path;
        // Each line reads additions, a tab, deletions, a tab, then the path. std::stoul accepts
        // only digits here, so this helper is used on trees whose changed files are all text.
        std::getline(fields, add, '\t');
        std::getline(fields, del, '\t');
        std::getline(fields, path);
        // With --no-renames each path appears once, so assigning by path loses nothing.
        out[path] = {static_cast<uint32_t>(std::stoul(add)), static_cast<uint32_t>(std::stoul(del))};
    }
    return out;
}

std::string lines(int from, int to, std::string_view tag = "line") {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += std::string(tag) + " " + std::to_string(i) + "\n";
    return out;
}

} // namespace

TEST(Discover, FindsTheEnclosingRepositoryAndNamesAMissingOne) {
    GitRepo repo;
    repo.write("a/b/file.txt", "x\n");
    repo.commit_all("first");
    auto sub = repo.path() / "a" / "b";

    // Discovery starts two folders down and must climb to the enclosing work tree. equivalent()
    // compares file identity rather than spelling, so a temp path reached through a symlink still
    // matches.
    auto workdir = discover_workdir(sub);
    ASSERT_TRUE(workdir);
    EXPECT_TRUE(std::filesystem::equivalent(*workdir, repo.path()));
    auto loaded = load_snapshot(sub);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->snapshot.name, repo.path().filename().string());
    // The snapshot's workdir is the repository path with a trailing slash added.
    EXPECT_EQ(loaded->snapshot.workdir, repo.path().string() + "/");

    fixture::TempDir outside;
    // This path goes through a folder that does not exist and back up with '..'.
    // discover_repository must report it as FailedPrecondition, unlike the NotFound that
    // load_snapshot gives for a plain folder with no repository above it.
    auto nowhere = outside.path() / "missing" / "..";
    auto none = load_snapshot(outside.path());
    ASSERT_FALSE(none);
    // The message names the folder the search started from, so a user can see where no repository
    // was found.
    EXPECT_EQ(none.error(), base::Error::with_code(base::ErrorCode::NotFound,
                                                   "no git repository at or above " + outside.path().string()));
    EXPECT_FALSE(discover_workdir(outside.path()));
    auto error = discover_repository(nowhere);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message(), "no git repository at or above " + nowhere.string());
    EXPECT_EQ(error.error().code(), base::ErrorCode::FailedPrecondition);
    // libgit2's reason travels as the cause.
    EXPECT_GE(error.error().messages().size(), 2u);
}

TEST(Discover, ARepositoryLibgit2CannotReadCarriesTheReason) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    // Splitting the index stores it in two files. The loader must refuse the repository and pass
    // on an explanation that names the remedy.
    repo.git({"update-index", "--split-index"});
    EXPECT_FALSE(load_snapshot(repo.path()));
    EXPECT_FALSE(discover_workdir(repo.path()));
    auto error = discover_repository(repo.path());
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message(), "no git repository at or above " + repo.path().string());
    // Exactly two messages: the loader's line and the split-index explanation.
    ASSERT_EQ(error.error().messages().size(), 2u);
    EXPECT_EQ(error.error().messages()[1],
              "the index is split in two files (core.splitIndex), which libgit2 cannot read; `git update-index "
              "--no-split-index` joins them (and `git config core.splitIndex false` keeps them joined)");
}

TEST(Discover, BareRepositoryHasNoWorkdir) {
    GitRepo bare(GitRepo::Init::Bare);
    // A bare repository opens, but it has no work tree to report.
    EXPECT_FALSE(discover_workdir(bare.path()));
    EXPECT_TRUE(discover_repository(bare.path()));
    auto loaded = load_snapshot(bare.path());
    ASSERT_TRUE(loaded);
    // Named by its own folder, said to be bare, with no work tree.
    EXPECT_EQ(loaded->snapshot.name, bare.path().filename().string());
    EXPECT_TRUE(loaded->snapshot.bare);
    // With no work tree, workdir is an empty string and the change lists stay empty.
    EXPECT_EQ(loaded->snapshot.workdir, "");

    // Its history and branches are there, as git log and git branch give them.
    GitRepo work;
    work.write("a.txt", "a\n");
    work.commit_all("first");
    work.write("a.txt", "b\n");
    work.commit_all("second");
    // Pushing two commits gives the bare repository a branch and a history to read.
    work.push_to_origin(bare);
    loaded = load_snapshot(bare.path());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->snapshot.bare);
    EXPECT_FALSE(loaded->snapshot.unborn);
    // head_label is the short name of the branch that the bare repository's HEAD names.
    EXPECT_EQ(loaded->snapshot.head_label, chomp(bare.git({"symbolic-ref", "--short", "HEAD"})));
    std::vector<std::string> ids;
    for (const auto& c : loaded->snapshot.commits)
        ids.push_back(c.id);
    // Commits come newest first: HEAD, then its parent.
    EXPECT_EQ(ids, (std::vector<std::string>{work.head(), chomp(work.git({"rev-parse", "HEAD~1"}))}));
    ASSERT_EQ(loaded->snapshot.branches.size(), 1u);
    EXPECT_EQ(loaded->snapshot.branches[0].name, "main");
    EXPECT_TRUE(loaded->snapshot.staged.empty());
    EXPECT_TRUE(loaded->snapshot.unstaged.empty());
}

TEST(Snapshot, UnbornRepositoryStagesAgainstTheEmptyTree) {
    GitRepo repo;
    repo.write("one.txt", lines(1, 3));
    repo.write("two.txt", "x\n");
    repo.git({"add", "."});
    // Nothing is committed yet, so HEAD names a branch with no commit, and staged entries are
    // compared against the empty tree.
    LoadedSnapshot l = load(repo);
    const RepoSnapshot& s = l.snapshot;
    // The branch HEAD names, as git status says it ("On branch main", "No commits yet").
    EXPECT_EQ(s.head_label, chomp(repo.git({"symbolic-ref", "--short", "HEAD"})));
    EXPECT_NE(repo.git({"status"}).find("No commits yet"), std::string::npos);
    EXPECT_TRUE(s.unborn);
    EXPECT_FALSE(s.bare);
    EXPECT_TRUE(s.commits.empty());
    EXPECT_TRUE(s.branches.empty());
    // Even with no commits, the graph is one lane wide.
    EXPECT_EQ(s.graph_width, 1u);
    EXPECT_EQ(kinds(s.staged), (KindSet{{"one.txt", ChangeKind::Added}, {"two.txt", ChangeKind::Added}}));
    const ChangeEntry* one = find(s.staged, "one.txt");
    // The three lines of one.txt are all added against the empty tree and form a single hunk.
    EXPECT_EQ(one->additions, 3u);
    EXPECT_EQ(one->area, ChangeArea::Staged);
    // Diffs are keyed by path plus a flag that is true for the staged side and false for the
    // unstaged and untracked sides.
    ASSERT_TRUE(l.diffs.contains({"one.txt", true}));
    EXPECT_EQ(l.diffs.at({"one.txt", true}).hunks.size(), 1u);
    // The name and email come from the identity the fixture configures for the repository.
    EXPECT_EQ(s.user_name, "Test User");
    EXPECT_EQ(s.user_email, "test@example.com");
}

TEST(Snapshot, ChangeListsAndCountsAgreeWithTheGitCli) {
    GitRepo repo;
    // Four files are committed; each then takes a different route into the change lists.
    repo.write("both.txt", lines(1, 10));
    repo.write("gone.txt", lines(1, 4));
    repo.write("removed.txt", "alpha\nbeta\n");
    repo.write("dir/edit.c", lines(1, 30));
    repo.commit_all("base");

    // both.txt gains one staged line and then two more work-tree lines, one before and one after,
    // so it appears in both the staged and unstaged lists.
    repo.write("both.txt", lines(1, 10) + "staged\n");
    repo.git({"add", "both.txt"});
    repo.write("both.txt", "first\n" + lines(1, 10) + "staged\nworktree\n");
    repo.write("added.txt", lines(1, 5));
    repo.git({"add", "added.txt"});
    // git rm stages a deletion. Removing gone.txt without git leaves an unstaged deletion instead.
    repo.git({"rm", "-q", "removed.txt"});
    repo.remove("gone.txt");
    repo.write("dir/edit.c", lines(1, 14) + "changed\n" + lines(16, 30));
    // This file sits three folders deep under folders that are all untracked. With -uall the CLI
    // lists the file itself, not its top folder, and the loader must match.
    repo.write("new/deep/tree/u.txt", "u\n");
    repo.write("top.txt", "t\n");

    LoadedSnapshot l = load(repo);
    const RepoSnapshot& s = l.snapshot;
    CliStatus cli = cli_status(repo);
    EXPECT_EQ(kinds(s.staged), cli.staged);
    EXPECT_EQ(kinds(s.unstaged), cli.unstaged);
    EXPECT_EQ(kinds(s.untracked), cli.untracked);
    EXPECT_TRUE(find(s.untracked, "new/deep/tree/u.txt"));

    // Entries come in path order, and the area follows the list.
    EXPECT_EQ(s.unstaged.front().path, "both.txt");
    // The staged list holds both.txt, added.txt and removed.txt, and the unstaged list holds
    // both.txt, dir/edit.c and gone.txt, so both.txt leads the unstaged list.
    for (const auto& e : s.unstaged)
        EXPECT_EQ(e.area, ChangeArea::Unstaged);
    for (const auto& e : s.untracked)
        EXPECT_EQ(e.area, ChangeArea::Untracked);

    // For each side, numstat must name exactly the same files with the same counts. Each file's
    // diff must also hold as many Added lines as its entry counts and carry the syntax chosen for
    // its path.
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "unstaged");
        const auto& list = staged ? s.staged : s.unstaged;
        auto expected = numstat(repo, staged);
        // Equal sizes, plus at() finding every entry's path, mean both sides name the same files.
        ASSERT_EQ(expected.size(), list.size());
        for (const auto& e : list) {
            SCOPED_TRACE(e.path);
            EXPECT_EQ(std::make_pair(e.additions, e.deletions), expected.at(e.path));
            ASSERT_TRUE(l.diffs.contains({e.path, staged}));
            const FileDiff& d = l.diffs.at({e.path, staged});
            EXPECT_EQ(d.count(DiffLineKind::Added), e.additions);
            EXPECT_EQ(d.syntax, syntax_for(e.path));
        }
    }
    // An untracked file shows its content as added lines.
    EXPECT_EQ(find(s.untracked, "top.txt")->additions, 1u);
    // An untracked file is stored under the unstaged key. Its diff ends with its single line,
    // numbered 1 on the new side.
    ASSERT_TRUE(l.diffs.contains({"top.txt", false}));
    EXPECT_EQ(l.diffs.at({"top.txt", false}).lines.back().text, "t");
    EXPECT_EQ(l.diffs.at({"top.txt", false}).lines.back().new_lineno, 1u);
}

TEST(Snapshot, UntrackedBinaryAndLargeFilesAreNamedNotShown) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    // Six bytes that include a NUL, which is what git's binary check looks for.
    repo.write("image.bin", std::string("PNG\0\1\2", 6));
    // 3 << 20 is 3,145,728 bytes of one character. The loader keeps no lines for it, records that
    // size in too_large, and counts no additions.
    repo.write("huge.log", std::string(3 << 20, 'x'));
    // An empty untracked file still gets a diff entry, with no added lines.
    repo.write("empty.txt", "");
    LoadedSnapshot l = load(repo);
    ASSERT_TRUE(l.diffs.contains({"image.bin", false}));
    EXPECT_TRUE(l.diffs.at({"image.bin", false}).binary);
    ASSERT_TRUE(l.diffs.contains({"huge.log", false}));
    EXPECT_EQ(l.diffs.at({"huge.log", false}).too_large, uint64_t(3 << 20));
    EXPECT_TRUE(l.diffs.at({"huge.log", false}).lines.empty());
    ASSERT_TRUE(l.diffs.contains({"empty.txt", false}));
    EXPECT_EQ(l.diffs.at({"empty.txt", false}).count(DiffLineKind::Added), 0u);
    EXPECT_EQ(find(l.snapshot.untracked, "huge.log")->additions, 0u);
}

TEST(Snapshot, RenamesAreListedUnderTheirCurrentPathWithTheirDiffs) {
    GitRepo repo;
    repo.write("old.txt", lines(1, 20));
    repo.write("edited_old.txt", lines(1, 20, "edit"));
    repo.write("moved_old.txt", lines(1, 20, "moved"));
    repo.commit_all("base");

    // Staged pure rename, then edited in the work tree.
    repo.git({"mv", "old.txt", "new.txt"});
    // new.txt is a pure rename in the index, then gains a line only in the work tree. The staged
    // side is therefore a rename, and the unstaged side a modification of the new path.
    repo.write("new.txt", lines(1, 20) + "extra\n");
    // Staged rename with changes.
    repo.git({"mv", "edited_old.txt", "edited_new.txt"});
    // Only the last of 20 lines is replaced, so the file stays similar enough to pair as a rename,
    // with one addition and one deletion.
    repo.write("edited_new.txt", lines(1, 19, "edit") + "changed\n");
    repo.git({"add", "edited_new.txt"});
    // Work-tree rename without git: a deleted tracked file and a new file with its content.
    std::filesystem::rename(repo.path() / "moved_old.txt", repo.path() / "moved_new.txt");

    // The move made outside git leaves moved_old.txt deleted in the work tree and moved_new.txt
    // untracked. The loader must pair the two as an unstaged rename instead.
    LoadedSnapshot l = load(repo);
    const RepoSnapshot& s = l.snapshot;
    // A rename with changes is a rename still, as git status names it.
    EXPECT_EQ(kinds(s.staged), (KindSet{{"edited_new.txt", ChangeKind::Renamed}, {"new.txt", ChangeKind::Renamed}}));
    EXPECT_EQ(find(s.staged, "edited_new.txt")->old_path, "edited_old.txt");
    EXPECT_EQ(find(s.staged, "new.txt")->old_path, "old.txt");
    // The unpaired outside move would have left moved_new.txt untracked, so the untracked list is
    // empty here as well.
    EXPECT_EQ(kinds(s.unstaged), (KindSet{{"moved_new.txt", ChangeKind::Renamed}, {"new.txt", ChangeKind::Modified}}));
    EXPECT_TRUE(s.untracked.empty());

    const FileDiff& staged = l.diffs.at({"new.txt", true});
    EXPECT_EQ(staged.old_path, "old.txt");
    // A pure rename has no hunks. Its header lines state the move, and the third of them is the
    // 'rename from' line.
    EXPECT_TRUE(staged.hunks.empty());
    EXPECT_EQ(staged.lines.at(2).text, "rename from old.txt");
    const FileDiff& edited = l.diffs.at({"edited_new.txt", true});
    EXPECT_EQ(edited.old_path, "edited_old.txt");
    EXPECT_EQ(find(s.staged, "edited_new.txt")->additions, 1u);
    EXPECT_EQ(find(s.staged, "edited_new.txt")->deletions, 1u);

    const FileDiff& worktree = l.diffs.at({"new.txt", false});
    // The work-tree diff of new.txt compares the index with the work tree, where the path did not
    // move, so it has no old path.
    EXPECT_FALSE(worktree.old_path);
    EXPECT_EQ(find(s.unstaged, "new.txt")->additions, 1u);
    EXPECT_EQ(l.diffs.at({"moved_new.txt", false}).old_path, "moved_old.txt");
}

TEST(Snapshot, ConflictsTypeChangesAndDetachedHead) {
    GitRepo repo;
    repo.write("c.txt", "base\n");
    repo.write("link.txt", "plain\n");
    repo.commit_all("base");
    // The fixture leaves c.txt as an unmerged path, with conflict markers in its work-tree text.
    repo.conflict("c.txt");
    std::filesystem::remove(repo.path() / "link.txt");
    // Replacing the regular file with a symbolic link of the same name is a type change in the
    // work tree.
    std::filesystem::create_symlink("c.txt", repo.path() / "link.txt");

    LoadedSnapshot loaded = load(repo);
    // A copy rather than a reference, because s is assigned again from a second load further down.
    RepoSnapshot s = loaded.snapshot;
    ASSERT_EQ(s.staged.size(), 1u);
    EXPECT_EQ(s.staged[0].path, "c.txt");
    EXPECT_EQ(s.staged[0].kind, ChangeKind::Conflicted);
    // The conflicted file shows its work-tree text, markers and all.
    ASSERT_TRUE(loaded.diffs.count({"c.txt", true}));
    const auto& marked = loaded.diffs.at({"c.txt", true}).lines;
    EXPECT_TRUE(std::any_of(marked.begin(), marked.end(), [](auto& l) { return l.text.starts_with("<<<<<<<"); }));
    // The conflicted entry sits in the staged list, keyed on the staged side, but reports the
    // Unstaged area and the letter '!'.
    EXPECT_EQ(s.staged[0].area, ChangeArea::Unstaged);
    EXPECT_EQ(status_letter(s.staged[0].kind), "!");
    // A type change is listed as git lists it (" T").
    EXPECT_EQ(kinds(s.unstaged), (KindSet{{"link.txt", ChangeKind::TypeChanged}}));
    // The TypeChanged letter is T, as in git's status column.
    EXPECT_EQ(status_letter(ChangeKind::TypeChanged), "T");
    EXPECT_TRUE(s.untracked.empty());

    // The merge is aborted so that HEAD can be detached cleanly on its parent.
    repo.git({"merge", "--abort"});
    repo.git({"checkout", "-q", "--detach", "HEAD~1"});
    s = load(repo).snapshot;
    // A detached HEAD is labelled 'detached @ ' plus a seven-character id, and no branch is marked
    // as the head.
    EXPECT_EQ(s.head_label, "detached @ " + chomp(repo.git({"rev-parse", "--short=7", "HEAD"})));
    for (const auto& b : s.branches)
        EXPECT_FALSE(b.is_head) << b.name;
    std::string head = repo.head();
    auto head_row = std::find_if(s.commits.begin(), s.commits.end(), [&](auto& c) { return c.id == head; });
    ASSERT_NE(head_row, s.commits.end());
    // The HEAD label comes first on the row of the commit it points at.
    EXPECT_EQ(head_row->labels.front(), (RefLabel{"HEAD", RefLabelKind::Head}));
}

TEST(Snapshot, HistoryWindowHoldsFourHundredCommitsInWalkOrder) {
    GitRepo repo;
    std::string stream;
    // Builds a fast-import stream of 405 commits on main. Commit i is stamped one minute after
    // commit i-1 and writes its own number into f.txt, and mark :i lets the next commit name it as
    // parent.
    for (int i = 1; i <= 405; ++i) {
        std::string msg = "commit " + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n";
        stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter C <c@example.com> " +
                  std::to_string(1700000000 + i * 60) + " +0100\ndata " + std::to_string(msg.size()) + "\n" + msg;
        // Only the first commit has no 'from' line, and so no parent.
        if (i > 1)
            stream += "from :" + std::to_string(i - 1) + "\n";
        // The data count covers only the digits of i, not the newlines that follow them.
        stream += "M 644 inline f.txt\ndata " + std::to_string(std::to_string(i).size()) + "\n" + std::to_string(i) +
                  "\n\n";
    }
    // Status 0 means fast-import accepted the whole stream.
    ASSERT_EQ(repo.git_result({"fast-import", "--quiet"}, stream).status, 0);
    // fast-import writes only objects and refs, so a hard reset brings the index and work tree to
    // main.
    repo.git({"reset", "-q", "--hard", "main"});

    RepoSnapshot s = load(repo).snapshot;
    // 405 commits but 400 rows, because the history window stops the walk there.
    ASSERT_EQ(s.commits.size(), 400u);
    // Row ids must follow `git log --topo-order` line by line for the first 400 commits.
    std::istringstream cli(repo.git({"log", "--topo-order", "-400", "--format=%H"}));
    for (const auto& row : s.commits) {
        std::string id;
        std::getline(cli, id);
        ASSERT_EQ(row.id, id);
    }
    const CommitRow& top = s.commits.front();
    EXPECT_EQ(top.summary, "commit 405");
    EXPECT_EQ(top.body, "body 405");
    EXPECT_EQ(top.author_name, "C");
    // 1700000000 + 405 * 60 = 1700024300, the stamp of the newest commit.
    EXPECT_EQ(top.time, 1700000000 + 405 * 60);
    EXPECT_EQ(top.lane, 0u);
    EXPECT_EQ(top.labels, (std::vector<RefLabel>{{"HEAD", RefLabelKind::Head}, {"main", RefLabelKind::LocalBranch}}));
    // relative_time is format_relative of the seconds from the commit time to now.
    EXPECT_EQ(top.relative_time, tk::format_relative(std::time(nullptr) - top.time));
    // The last row's parent lies beyond the window: it keeps its parent id but gets no edge.
    EXPECT_EQ(s.commits.back().parents.size(), 1u);
    // layout_history works on a copy, so the snapshot's rows stay as loaded. A chain of 400 rows
    // has 399 edges, because the last row's parent is outside the window.
    std::vector<CommitRow> copy = s.commits;
    HistoryGraph g = layout_history(copy);
    EXPECT_EQ(g.edges.size(), 399u);
    EXPECT_EQ(s.graph_width, 1u);
}

TEST(Snapshot, LabelsTagsBranchesStashesAndRemotes) {
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("f.txt", "1\n");
    std::string first = repo.commit_all("first");
    repo.git({"tag", "light"});
    // An annotated tag whose message has spaces around it and blank lines after it. The expected
    // message below has none of them.
    repo.git({"tag", "-a", "annotated", "-m", "  Release notes \n\n"});
    repo.git({"remote", "add", "origin", remote.path().string()});
    // A second remote that is never contacted, only listed.
    repo.git({"remote", "add", "mirror", "https://example.com/mirror.git"});
    repo.git({"push", "-q", "-u", "origin", "main"});
    repo.write("f.txt", "2\n");
    std::string second = repo.commit_all("second");
    repo.write("f.txt", "3\n");
    repo.commit_all("third");
    // topic stays on the first commit; main goes on to second and third.
    repo.git({"branch", "topic", first});
    // Make origin/main move ahead of the local branch's base.
    repo.git({"push", "-q", "origin", first + ":refs/heads/main", "--force"});
    // origin/main is forced to first, then onto a new commit made on a throwaway branch. After the
    // fetch, main has two commits origin/main lacks, and origin/main has one that main lacks.
    repo.git({"checkout", "-q", "-b", "scratch", first});
    repo.write("g.txt", "remote only\n");
    std::string remote_tip = repo.commit_all("remote only");
    repo.git({"push", "-q", "origin", "scratch:main", "--force"});
    repo.git({"checkout", "-q", "main"});
    // Once scratch is deleted, remote_tip is reachable only through origin/main.
    repo.git({"branch", "-q", "-D", "scratch"});
    repo.git({"fetch", "-q", "origin"});

    repo.write("f.txt", "stash me\n");
    // Two stashes: the older one with git's default message, the newer one with its own. The newer
    // one gets index 0.
    repo.git({"stash", "-q"});
    repo.write("f.txt", "stash me too\n");
    repo.git({"stash", "push", "-q", "-m", "my own words"});

    RepoSnapshot s = load(repo).snapshot;
    EXPECT_EQ(s.head_label, "main");

    std::map<std::string, BranchRow> branches;
    for (const auto& b : s.branches)
        branches[b.name] = b;
    ASSERT_TRUE(branches.contains("main"));
    const BranchRow& main = branches["main"];
    EXPECT_TRUE(main.is_head);
    EXPECT_FALSE(main.is_remote);
    EXPECT_EQ(main.upstream, "origin/main");
    // With --left-right --count, `main...origin/main` prints the commits found only on main, then
    // those found only on origin/main.
    std::istringstream counts(repo.git({"rev-list", "--left-right", "--count", "main...origin/main"}));
    uint32_t ahead, behind;
    counts >> ahead >> behind;
    EXPECT_EQ(main.ahead, ahead);
    EXPECT_EQ(main.behind, behind);
    EXPECT_EQ(main.ahead, 2u);
    EXPECT_EQ(main.behind, 1u);
    const BranchRow& tracking = branches.at("origin/main");
    EXPECT_TRUE(tracking.is_remote);
    EXPECT_FALSE(tracking.is_head);
    // A remote-tracking branch has no upstream and counts zero ahead and zero behind.
    EXPECT_FALSE(tracking.upstream);
    EXPECT_EQ(tracking.ahead + tracking.behind, 0u);
    EXPECT_EQ(tracking.short_id, short_id(remote_tip));
    EXPECT_EQ(branches.at("topic").short_id, short_id(first));
    EXPECT_FALSE(branches.at("topic").upstream);

    // Both tags are on one commit: the higher name first.
    ASSERT_EQ(s.tags.size(), 2u);
    // An annotated tag's short_id is that of the tag object, which is what rev-parse of the tag
    // name returns, not that of the commit. A lightweight tag's short_id is the commit's.
    const TagRow& annotated = s.tags[1];
    EXPECT_EQ(annotated.name, "annotated");
    EXPECT_EQ(annotated.short_id, short_id(chomp(repo.git({"rev-parse", "annotated"}))));
    EXPECT_NE(annotated.short_id, short_id(first));
    EXPECT_EQ(annotated.message, "Release notes");
    EXPECT_EQ(s.tags[0].name, "light");
    EXPECT_EQ(s.tags[0].short_id, short_id(first));
    // A lightweight tag has no message at all, rather than an empty one.
    EXPECT_FALSE(s.tags[0].message);

    // Both tags label the commit they tag.
    auto first_row = std::find_if(s.commits.begin(), s.commits.end(), [&](auto& c) { return c.id == first; });
    ASSERT_NE(first_row, s.commits.end());
    EXPECT_NE(std::find(first_row->labels.begin(), first_row->labels.end(), RefLabel{"light", RefLabelKind::Tag}),
              first_row->labels.end());
    EXPECT_NE(std::find(first_row->labels.begin(), first_row->labels.end(),
                        RefLabel{"topic", RefLabelKind::LocalBranch}),
              first_row->labels.end());
    EXPECT_NE(std::find(first_row->labels.begin(), first_row->labels.end(), RefLabel{"annotated", RefLabelKind::Tag}),
              first_row->labels.end());
    // Packed, the annotated tag still labels its commit.
    repo.git({"pack-refs", "--all"});
    // After pack-refs the tag lives in the packed refs, and the loader must still follow it to its
    // commit.
    LoadedSnapshot packed = load(repo);
    auto packed_row = std::find_if(packed.snapshot.commits.begin(), packed.snapshot.commits.end(),
                                   [&](auto& c) { return c.id == first; });
    ASSERT_NE(packed_row, packed.snapshot.commits.end());
    EXPECT_NE(std::find(packed_row->labels.begin(), packed_row->labels.end(), RefLabel{"annotated", RefLabelKind::Tag}),
              packed_row->labels.end());
    // The remote-only commit is reached through the remote-tracking branch.
    auto remote_row = std::find_if(s.commits.begin(), s.commits.end(), [&](auto& c) { return c.id == remote_tip; });
    ASSERT_NE(remote_row, s.commits.end());
    // The remote-only commit carries just the remote branch label.
    EXPECT_EQ(remote_row->labels, (std::vector<RefLabel>{{"origin/main", RefLabelKind::RemoteBranch}}));

    // A stash with a custom message leaves branch empty, while the default 'WIP on main: ' message
    // yields the branch main.
    ASSERT_EQ(s.stashes.size(), 2u);
    EXPECT_EQ(s.stashes[0].index, 0u);
    EXPECT_EQ(s.stashes[0].message, "On main: my own words");
    EXPECT_EQ(s.stashes[0].branch, "");
    EXPECT_EQ(s.stashes[1].index, 1u);
    EXPECT_TRUE(s.stashes[1].message.starts_with("WIP on main: "));
    EXPECT_EQ(s.stashes[1].branch, "main");

    // Remotes come sorted by name, mirror before origin.
    ASSERT_EQ(s.remotes.size(), 2u);
    EXPECT_EQ(s.remotes[0], (RemoteRow{"mirror", "https://example.com/mirror.git"}));
    EXPECT_EQ(s.remotes[1], (RemoteRow{"origin", remote.path().string()}));
    // The remote-only commit forks from first beside main's line, and the expected graph width is
    // two lanes.
    EXPECT_EQ(s.graph_width, 2u);
}

TEST(Snapshot, TextsThatAreNotUtf8FollowTheFieldRules) {
    GitRepo repo;
    // File contents and a file name that hold a byte which is not valid UTF-8.
    repo.write("latin.txt", "caf\xE9\nplain\n");
    repo.write("caf\xE9.txt", "x\n");
    repo.commit_all("base");
    // The git CLI re-encodes such texts when it commits, so the commit object is written raw.
    std::string tree = chomp(repo.git({"rev-parse", "HEAD^{tree}"}));
    // A raw commit object whose author, summary and body hold bytes that are not UTF-8.
    // --literally lets hash-object store it as given.
    std::string raw = "tree " + tree + "\nparent " + repo.head() +
                      "\nauthor M\xFCller <m\xFC@example.com> 1700000000 +0000\n"
                      "committer C <c@example.com> 1700000000 +0000\n\nr\xE9sum\xE9\n\nbody \xE9\n";
    auto written = repo.git_result({"hash-object", "-t", "commit", "-w", "--stdin", "--literally"}, raw);
    ASSERT_EQ(written.status, 0) << written.err;
    // main moves to the raw commit. Both new branches start there, one of them with a name that is
    // not UTF-8.
    repo.git({"update-ref", "refs/heads/main", chomp(written.out)});
    repo.git({"branch", "ok"});
    repo.git({"branch", "bad\xE9"});
    // The first line of latin.txt changes and a line is appended, so the diff has one removal and
    // two additions.
    repo.write("latin.txt", "caf\xE9!\nplain\nmore\n");
    repo.write("caf\xE9.txt", "y\n");
    repo.write("untracked\xE9.txt", "u\n");

    LoadedSnapshot l = load(repo);
    const RepoSnapshot& s = l.snapshot;
    // Paths that are not UTF-8 are skipped; the valid file keeps its diff, with the lines that are not UTF-8
    // shown with U+FFFD for each bad byte, counted, on their own lines, and their exact bytes kept.
    EXPECT_EQ(kinds(s.unstaged), (KindSet{{"latin.txt", ChangeKind::Modified}}));
    EXPECT_TRUE(s.untracked.empty());
    const FileDiff& d = l.diffs.at({"latin.txt", false});
    EXPECT_EQ(find(s.unstaged, "latin.txt")->additions, 2u);
    EXPECT_EQ(find(s.unstaged, "latin.txt")->deletions, 1u);
    ASSERT_EQ(d.hunks.size(), 1u);
    std::vector<std::string> texts;
    std::vector<std::optional<std::string>> bytes;
    // Walks the lines after the hunk header: the removed line, its replacement, the context line
    // 'plain', and the added 'more'.
    for (size_t i = d.hunks[0].start + 1; i < d.lines.size(); ++i) {
        texts.push_back(d.lines[i].text);
        bytes.push_back(d.lines[i].bytes);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"caf\uFFFD", "caf\uFFFD!", "plain", "more"}));
    // bytes keeps the original bytes only for lines that needed replacement characters; valid
    // lines leave it empty.
    EXPECT_EQ(bytes, (std::vector<std::optional<std::string>>{"caf\xE9", "caf\xE9!", std::nullopt, std::nullopt}));
    EXPECT_EQ(d.lines[d.hunks[0].start + 1].kind, DiffLineKind::Removed);
    EXPECT_EQ(d.lines[d.hunks[0].start + 2].kind, DiffLineKind::Added);

    ASSERT_FALSE(s.commits.empty());
    // Author fields that are not UTF-8 fall back: the name to '?', and the email, summary and body
    // to empty strings.
    EXPECT_EQ(s.commits[0].author_name, "?");
    EXPECT_EQ(s.commits[0].author_email, "");
    EXPECT_EQ(s.commits[0].summary, "");
    EXPECT_EQ(s.commits[0].body, "");
    std::set<std::string> names;
    for (const auto& b : s.branches)
        names.insert(b.name);
    // The branch whose name is not UTF-8 is left out of the list.
    EXPECT_EQ(names, (std::set<std::string>{"main", "ok"}));
}

namespace {

// The change lists as libgit2's own status list gives them for the loader's options, each side named
// by its current path: the reference that the loader's single pass over the work tree must match.
RepoSnapshot status_list_reference(const GitRepo& repo) {
    RepoSnapshot s;
    auto opened = discover_repository(repo.path());
    if (!opened)
        throw std::runtime_error(opened.error().chain());
    // Reports both sides, recurses into untracked folders so files are listed one by one, and
    // pairs renames on both sides, matching the options the loader scans with.
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                 GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, opened->get(), &opts) < 0)
        throw std::runtime_error("status list failed");
    GitPtr<git_status_list> list(raw);
    for (size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        unsigned st = e->status;
        // The staged path is the new side of the HEAD-to-index delta when there is one, otherwise
        // the new side of the work-tree delta.
        const char* staged_path = e->head_to_index ? e->head_to_index->new_file.path : e->index_to_workdir->new_file.path;
        auto add = [](std::vector<ChangeEntry>& l, const char* p, ChangeArea a, ChangeKind k) {
            // Counts stay zero, because only path and kind are compared against this reference.
            l.push_back(ChangeEntry{p, 0, 0, a, k, {}});
        };
        // Index flags are tried in a fixed order and only the first match is recorded. A conflict
        // takes precedence and is filed in the staged list with area Unstaged, as the loader files
        // it.
        if (st & GIT_STATUS_CONFLICTED)
            add(s.staged, staged_path, ChangeArea::Unstaged, ChangeKind::Conflicted);
        else if (st & GIT_STATUS_INDEX_NEW)
            add(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Added);
        else if (st & GIT_STATUS_INDEX_MODIFIED)
            add(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Modified);
        else if (st & GIT_STATUS_INDEX_DELETED)
            add(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Deleted);
        else if (st & GIT_STATUS_INDEX_RENAMED)
            add(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Renamed);
        else if (st & GIT_STATUS_INDEX_TYPECHANGE)
            add(s.staged, staged_path, ChangeArea::Staged, ChangeKind::TypeChanged);
        // The work-tree side is checked independently, so one status entry can add to the staged
        // list and also to the unstaged or untracked list.
        const char* wt_path = e->index_to_workdir ? e->index_to_workdir->new_file.path : nullptr;
        if (st & GIT_STATUS_WT_NEW)
            add(s.untracked, wt_path, ChangeArea::Untracked, ChangeKind::Untracked);
        else if (st & GIT_STATUS_WT_MODIFIED)
            add(s.unstaged, wt_path, ChangeArea::Unstaged, ChangeKind::Modified);
        else if (st & GIT_STATUS_WT_DELETED)
            add(s.unstaged, wt_path, ChangeArea::Unstaged, ChangeKind::Deleted);
        else if (st & GIT_STATUS_WT_RENAMED)
            add(s.unstaged, wt_path, ChangeArea::Unstaged, ChangeKind::Renamed);
        else if (st & GIT_STATUS_WT_TYPECHANGE)
            add(s.unstaged, wt_path, ChangeArea::Unstaged, ChangeKind::TypeChanged);
    }
    return s;
}

// Keeps path and kind pairs in list order, unlike kinds(), so a comparison also checks the order.
std::vector<std::pair<std::string, ChangeKind>> ordered(const std::vector<ChangeEntry>& list) {
    std::vector<std::pair<std::string, ChangeKind>> out;
    for (const auto& e : list)
        out.push_back({e.path, e.kind});
    return out;
}

} // namespace

TEST(Snapshot, ChangeListsMatchLibgit2StatusListInOrder) {
    GitRepo repo;
    // Six 30-line files, each with its own tag, so no two of them share content.
    for (int i = 0; i < 6; ++i)
        repo.write("f" + std::to_string(i) + ".txt", lines(1, 30, "file" + std::to_string(i)));
    repo.write("sub/c.txt", "base\n");
    repo.write("sub/link", "target\n");
    repo.commit_all("base");
    repo.conflict("sub/c.txt");

    repo.git({"mv", "f0.txt", "z0.txt"});                                         // staged rename
    repo.write("z0.txt", lines(1, 30, "file0") + "more\n");                       // ...then edited
    // a1.txt sorts before every other path, which checks that a renamed entry is placed by its new
    // path.
    repo.git({"mv", "f1.txt", "a1.txt"});                                         // staged rename, sorts first
    std::filesystem::create_directories(repo.path() / "moved");
    // Moved into a new folder outside git, which leaves f2.txt deleted and the new path untracked
    // until the loader pairs them.
    std::filesystem::rename(repo.path() / "f2.txt", repo.path() / "moved/f2.txt"); // work-tree rename
    repo.write("f3.txt", lines(1, 30, "file3") + "staged\n");
    repo.git({"add", "f3.txt"});
    repo.write("f3.txt", lines(1, 30, "file3") + "staged\nunstaged\n");
    repo.remove("f4.txt");
    repo.write("f5.txt", "entirely new content\n");
    repo.write("new/a.txt", "a\n");
    // An untracked f.txt: '.' sorts below the digits, so it comes before f0.txt to f5.txt in path
    // order.
    repo.write("f.txt", "between names\n");
    std::filesystem::remove(repo.path() / "sub/link");
    std::filesystem::create_symlink("c.txt", repo.path() / "sub/link");

    RepoSnapshot expected = status_list_reference(repo);
    // Staged: the conflict, two renames and f3.txt. Unstaged: z0.txt, the work-tree rename,
    // f3.txt, f4.txt, f5.txt and the link's type change. Untracked: f.txt and new/a.txt.
    EXPECT_EQ(expected.staged.size(), 4u);
    EXPECT_EQ(expected.unstaged.size(), 6u);
    EXPECT_EQ(expected.untracked.size(), 2u);

    // However the scan is split across chunks and threads, the load is the same.
    const LoadTuning tunings[] = {{}, {.second_thread = false}, {.split_print = false}};
    std::optional<LoadedSnapshot> first;
    for (const auto& tuning : tunings) {
        SCOPED_TRACE(testing::Message() << "second thread " << tuning.second_thread << " split print "
                                        << tuning.split_print);
        auto loaded = load_snapshot(repo.path(), tuning);
        ASSERT_TRUE(loaded);
        const RepoSnapshot& s = loaded->snapshot;
        EXPECT_EQ(ordered(s.staged), ordered(expected.staged));
        EXPECT_EQ(ordered(s.unstaged), ordered(expected.unstaged));
        EXPECT_EQ(ordered(s.untracked), ordered(expected.untracked));
        if (first) {
            EXPECT_EQ(loaded->snapshot, first->snapshot);
            EXPECT_EQ(loaded->diffs, first->diffs);
        } else {
            first = std::move(*loaded);
        }
    }
}

TEST(Snapshot, PrintingSharedBetweenThreadsGivesTheTextOfOneThread) {
    GitRepo repo;
    // 72 tracked files in six folders, each with 12 lines.
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 12; ++f)
            repo.write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", lines(1, 12, "x"));
    repo.write("bin.dat", std::string("\0\1\2binary", 9));
    repo.write("tool.sh", "echo hi\n");
    repo.write("noeol.txt", "a\nb");
    repo.write("link", "plain\n");
    repo.commit_all("base");
    // Each even-numbered file gains a top line, giving 36 work-tree modifications before d2 is
    // staged.
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 12; f += 2)
            repo.write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "top\n" + lines(1, 12, "x"));
    // The odd files in d2 replace their last line. Adding d2 then stages these six together with
    // d2's six even files.
    for (int f = 1; f < 12; f += 2)
        repo.write("d2/f" + std::to_string(f) + ".txt", lines(1, 11, "x") + "staged\n");
    repo.git({"add", "d2"});
    repo.write("bin.dat", std::string("\0\3\2binary", 9));
    // The mode change is staged, then the execute bit is set on disk too, so tool.sh differs only
    // on the staged side.
    repo.git({"update-index", "--chmod=+x", "tool.sh"});
    std::filesystem::permissions(repo.path() / "tool.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    // Changes the last line of a file that ends without a newline.
    repo.write("noeol.txt", "a\nc");
    repo.remove("d5/f1.txt");
    std::filesystem::remove(repo.path() / "link");
    std::filesystem::create_symlink("noeol.txt", repo.path() / "link");
    repo.write("fresh/a.txt", "untracked\n");
    // A rename in the work tree: printed by the lane that paired it, beside batches the other lane prints.
    repo.write("moved/f3.txt", repo.read("d1/f3.txt"));
    repo.remove("d1/f3.txt");

    // One thread, the default, and owner_prints off. All three must agree, and the two-thread load
    // must list what libgit2's status list lists.
    auto one = load_snapshot(repo.path(), LoadTuning{.second_thread = false});
    auto two = load_snapshot(repo.path(), LoadTuning{});
    // Every file printed by the thread that did not make its diff, through a diff of just its paths.
    auto swapped = load_snapshot(repo.path(), LoadTuning{.owner_prints = false});
    ASSERT_TRUE(one && two && swapped);
    EXPECT_EQ(swapped->snapshot, one->snapshot);
    EXPECT_EQ(swapped->diffs, one->diffs);
    // 30 modified even files outside d2, plus bin.dat, noeol.txt, the deletion of d5/f1.txt, the
    // link and the paired rename, make 35.
    EXPECT_EQ(one->snapshot.unstaged.size(), 35u); // the link's type change among them
    EXPECT_TRUE(one->diffs.at({"moved/f3.txt", false}).old_path);
    // d2's twelve files plus the mode change of tool.sh make 13.
    EXPECT_EQ(one->snapshot.staged.size(), 13u);
    EXPECT_GT(one->diffs.size(), 40u);
    EXPECT_EQ(two->snapshot, one->snapshot);
    EXPECT_EQ(two->diffs, one->diffs);
    EXPECT_TRUE(one->diffs.at({"bin.dat", false}).binary);
    RepoSnapshot expected = status_list_reference(repo);
    EXPECT_EQ(ordered(two->snapshot.staged), ordered(expected.staged));
    EXPECT_EQ(ordered(two->snapshot.unstaged), ordered(expected.unstaged));
    EXPECT_EQ(ordered(two->snapshot.untracked), ordered(expected.untracked));
}

// Printing happens after the load has let the whole index go: attributes and submodules still come out as
// git shows them, even when .gitattributes is only in the index, and the watched folders are those of every
// tracked and untracked file.
TEST(Snapshot, PrintingWithoutTheWholeIndexAgreesWithGit) {
    // A separate repository with one commit, added below as a submodule.
    GitRepo inner;
    inner.write("inner.txt", "inner\n");
    inner.commit_all("inner");
    GitRepo repo;
    repo.write(".gitattributes", "*.dat -diff\n");
    repo.write("x.dat", "one\n");
    repo.write("a/b/c.txt", lines(1, 12, "c"));
    repo.write("keep/k.txt", lines(1, 12, "k"));
    // Adding a local repository as a submodule needs the file protocol allowed, here for this one
    // command only.
    repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "sub"});
    repo.commit_all("base");
    // Commits inside the submodule's checkout, moving its HEAD away from the commit the
    // superproject records.
    GitRepo sub(repo.path() / "sub", GitRepo::Init::WithIdentity);
    sub.write("inner.txt", "moved on\n");
    sub.commit_all("moved on");
    repo.remove(".gitattributes"); // still in the index, where attributes are read from
    repo.write("x.dat", "two\n");
    repo.write("a/b/c.txt", "top\n" + lines(2, 12, "c"));
    repo.write("keep/k.txt", lines(1, 11, "k"));
    repo.git({"add", "keep/k.txt"});
    repo.write("new/dir/u.txt", "untracked\n");

    // Maps each path to its first two tab-separated fields as text, so a binary file keeps git's
    // '-\t-' instead of being parsed as numbers.
    auto numstat = [&](std::initializer_list<std::string_view> args) {
        std::map<std::string, std::string> out;
        std::istringstream text(repo.git(args));
        for (std::string line; std::getline(text, line);) {
            // tab is the second tab, the one before the path. For '1\t1\tsub', the key is 'sub'
            // and the value is '1\t1'.
            size_t tab = line.find('\t', line.find('\t') + 1);
            out[line.substr(tab + 1)] = line.substr(0, tab);
        }
        return out;
    };
    // Writes the loader's counts in the same text form, giving '-\t-' when the diff is binary, so
    // the two maps compare directly.
    auto counts = [](const std::vector<ChangeEntry>& list, const DiffMap& diffs, bool staged) {
        std::map<std::string, std::string> out;
        for (const auto& e : list)
            out[e.path] = diffs.at({e.path, staged}).binary
                              ? "-\t-"
                              : std::to_string(e.additions) + "\t" + std::to_string(e.deletions);
        return out;
    };
    auto unstaged = numstat({"diff", "--numstat"});
    auto staged = numstat({"diff", "--cached", "--numstat"});
    // git treats x.dat as binary through the attribute it reads from the index, and the loader
    // must read it the same way.
    ASSERT_EQ(unstaged.at("x.dat"), "-\t-");
    // The submodule's recorded commit moved by one, shown as one removed and one added line.
    ASSERT_EQ(unstaged.at("sub"), "1\t1");

    // Collects every ancestor folder of each tracked or untracked file as an absolute path. For
    // 'a/b/c.txt' that adds the a/b folder, then the a folder.
    std::set<std::string> folders;
    std::istringstream files(repo.git({"ls-files", "--cached", "--others", "--exclude-standard"}));
    for (std::string path; std::getline(files, path);)
        for (size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
            folders.insert(repo.path().string() + "/" + path.substr(0, slash));
            // A slash at position 0 ends the walk, because slash - 1 would wrap below zero.
            if (slash == 0)
                break;
        }

    for (bool second_thread : {false, true}) {
        SCOPED_TRACE(second_thread ? "two threads" : "one thread");
        // watch_dirs asks the load to return the folders it would watch.
        auto loaded = load_snapshot(repo.path(), LoadTuning{.watch_dirs = true, .second_thread = second_thread});
        ASSERT_TRUE(loaded && loaded->watch);
        EXPECT_EQ(counts(loaded->snapshot.unstaged, loaded->diffs, false), unstaged);
        EXPECT_EQ(counts(loaded->snapshot.staged, loaded->diffs, true), staged);
        // The submodule's diff has a 'Subproject commit' line naming its new head, as git prints
        // it.
        const auto& sub_lines = loaded->diffs.at({"sub", false}).lines;
        EXPECT_TRUE(std::any_of(sub_lines.begin(), sub_lines.end(), [&](const DiffLine& l) {
            return l.kind == DiffLineKind::Added && l.text == "Subproject commit " + sub.head();
        }));
        std::set<std::string> watched;
        // Keeps only folders under the work tree and outside any .git folder, so the root and
        // git's own folders are compared on neither side.
        for (const auto& dir : loaded->watch->dirs)
            if (dir.starts_with(repo.path().string() + "/") && dir.find("/.git") == std::string::npos)
                watched.insert(dir);
        EXPECT_EQ(watched, folders);
    }
}

TEST(Snapshot, TagsNewestFirstWithTheirFirstLine) {
    GitRepo repo;
    std::string stream;
    // Three commits 1000 seconds apart, each with message 'c' and f.txt set to its number. Without
    // 'from' lines, each continues from main's current tip inside the import.
    for (int c = 0; c < 3; ++c)
        stream += "commit refs/heads/main\ncommitter T <t@example.com> " + std::to_string(1600000000 + 1000 * c) +
                  " +0000\ndata 2\nc\nM 644 inline f.txt\ndata 2\n" + std::to_string(c) + "\n\n";
    ASSERT_EQ(repo.git_result({"fast-import", "--quiet"}, stream).status, 0);
    repo.git({"reset", "-q", "--hard", "main"});
    repo.git({"tag", "zeta", "main~2"});
    repo.git({"tag", "v1.9", "main~1"});
    repo.git({"tag", "v1.10", "main~1"});
    // Only the first line, 'Release 2.0', is expected as the tag's message.
    repo.git({"tag", "-a", "v2.0", "-m",
              "Release 2.0\n\nLonger notes.\n-----BEGIN PGP SIGNATURE-----\n\niQEz\n-----END PGP SIGNATURE-----",
              "main"});
    // A tag whose message is nothing but a signature block. Its message comes out as an empty
    // string, not as absent.
    repo.git({"tag", "-a", "signed-only", "-m", "-----BEGIN SSH SIGNATURE-----\nU1NI\n-----END SSH SIGNATURE-----",
              "main~2"});

    // A tag of a tree rather than a commit, which has no commit date.
    repo.git({"tag", "a-tree", "main^{tree}"});

    // Loose references read one by one, then packed ones (which carry the tagged commit) with the dates
    // from a commit-graph.
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed, with a commit-graph" : "loose");
        if (packed) {
            repo.git({"pack-refs", "--all"});
            repo.git({"commit-graph", "write", "--reachable"});
        }
        RepoSnapshot s = load(repo).snapshot;
        std::vector<std::string> names;
        for (const auto& t : s.tags)
            names.push_back(t.name);
        // By the tagged commit's date, newest first; on one commit the higher version first; a tag of no
        // commit last.
        EXPECT_EQ(names, (std::vector<std::string>{"v2.0", "v1.10", "v1.9", "zeta", "signed-only", "a-tree"}));
        // v1.10 above v1.9 shows that the numeric parts of names compare as numbers, not as text.
        ASSERT_EQ(s.tags.size(), 6u);
        EXPECT_EQ(s.tags[0].message, "Release 2.0");
        EXPECT_EQ(s.tags[0].short_id, chomp(repo.git({"rev-parse", "--short=7", "v2.0"})));
        // v1.10 is lightweight and so has no message.
        EXPECT_FALSE(s.tags[1].message);
        EXPECT_EQ(s.tags[4].message, "");
        // The annotated tag labels the commit it tags.
        auto head_row = std::find_if(s.commits.begin(), s.commits.end(), [&](auto& c) { return c.id == repo.head(); });
        ASSERT_NE(head_row, s.commits.end());
        EXPECT_NE(std::find(head_row->labels.begin(), head_row->labels.end(), RefLabel{"v2.0", RefLabelKind::Tag}),
                  head_row->labels.end());
    }
}

namespace {

// One entry of a change list as the tests compare it with git's.
struct Shown {
    // The current path, which git_shows and shown() both use as the sort key.
    std::string path;
    ChangeKind kind;
    std::string old_path;
    uint32_t additions = 0;
    uint32_t deletions = 0;
    // Orders by path, then kind, ignoring old_path and counts, so sorted lists line up entry by
    // entry, while equality still compares all five fields.
    bool operator<(const Shown& o) const { return std::tie(path, kind) < std::tie(o.path, o.kind); }
    bool operator==(const Shown&) const = default;
};

// Prints the status letter, an optional 'old -> ', the path and the counts, so gtest shows
// readable lists when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << status_letter(s.kind) << " " << (s.old_path.empty() ? "" : s.old_path + " -> ") << s.path << " +"
               << s.additions << " -" << s.deletions;
}

// Copies each entry's path, kind, old path and counts, then sorts, so order no longer matters when
// compared with git_shows.
std::vector<Shown> shown(const std::vector<ChangeEntry>& list) {
    std::vector<Shown> out;
    for (const auto& e : list)
        out.push_back({e.path, e.kind, e.old_path, e.additions, e.deletions});
    std::sort(out.begin(), out.end());
    return out;
}

// The counts of `git diff --numstat -z` (renames paired), by the path each change has now.
std::map<std::string, std::pair<uint32_t, uint32_t>> numstat_z(const GitRepo& repo, bool cached) {
    // -z keeps paths raw and puts a renamed pair in separate NUL-ended fields, and -M turns on
    // rename pairing.
    std::vector<std::string> args{"diff", "--numstat", "-z", "-M"};
    if (cached)
        args.push_back("--cached");
    std::string out = repo.git(args);
    std::map<std::string, std::pair<uint32_t, uint32_t>> counts;
    size_t at = 0;
    // Returns the text up to the next `end` character and moves past it.
    auto field = [&](char end) {
        size_t stop = out.find(end, at);
        std::string text = out.substr(at, stop - at);
        at = stop + 1;
        return text;
    };
    while (at < out.size()) {
        uint32_t add = static_cast<uint32_t>(std::stoul(field('\t')));
        uint32_t del = static_cast<uint32_t>(std::stoul(field('\t')));
        std::string path = field('\0');
        // An empty path field after the counts marks a rename. The old and new paths follow as two
        // more NUL-ended fields, and the new one is the key.
        if (path.empty()) {
            field('\0'); // the path before the rename
            path = field('\0');
        }
        // A type change is printed as the old file's removal and the new one's addition.
        auto& sum = counts[path];
        sum.first += add;
        sum.second += del;
    }
    return counts;
}

// The staged and unstaged lists as `git status --porcelain=v2` names them (renames paired), with the counts of
// `git diff --numstat`.
std::pair<std::vector<Shown>, std::vector<Shown>> git_shows(const GitRepo& repo) {
    std::vector<Shown> staged, unstaged;
    auto kind_of = [](char c) -> std::optional<ChangeKind> {
        switch (c) {
        case 'A': return ChangeKind::Added;
        case 'M': return ChangeKind::Modified;
        case 'D': return ChangeKind::Deleted;
        case 'R': return ChangeKind::Renamed;
        case 'T': return ChangeKind::TypeChanged;
        default: return std::nullopt;
        }
    };
    // Both count maps are read before the status output, so each record below can look up its
    // path.
    auto cached = numstat_z(repo, true), worktree = numstat_z(repo, false);
    // -uno leaves untracked files out. Each record ends in a NUL, and a rename record ('2') is
    // followed by its original path as a further NUL-ended field.
    std::string out = repo.git({"status", "--porcelain=v2", "-z", "-uno"});
    size_t at = 0;
    while (at < out.size()) {
        std::string record = out.substr(at, out.find('\0', at) - at);
        at += record.size() + 1;
        std::string old_path;
        // An ordinary record ('1') has eight space-separated fields before the path, and a rename
        // record has nine, with the extra field being its score.
        size_t fields = record[0] == '2' ? 9 : 8;
        if (record[0] == '2') {
            old_path = out.substr(at, out.find('\0', at) - at);
            at += old_path.size() + 1;
        }
        size_t path_at = 0;
        // Stepping past `fields` spaces leaves path_at at the start of the path, so spaces inside
        // the path survive.
        for (size_t k = 0; k < fields; ++k)
            path_at = record.find(' ', path_at) + 1;
        std::string path = record.substr(path_at);
        // Only the staged side keeps the old path. Counts are looked up by current path, and
        // operator[] gives zeros for a path that numstat did not list.
        if (auto k = kind_of(record[2]))
            staged.push_back({path, *k, *k == ChangeKind::Renamed ? old_path : "", cached[path].first, cached[path].second});
        if (auto k = kind_of(record[3]))
            unstaged.push_back({path, *k, "", worktree[path].first, worktree[path].second});
    }
    std::sort(staged.begin(), staged.end());
    std::sort(unstaged.begin(), unstaged.end());
    return {staged, unstaged};
}

} // namespace

// Each state is named as `git status --porcelain=v2` names it, with the counts of `git diff --numstat`.
TEST(Snapshot, StatesAreNamedAndCountedAsGitDoes) {
    struct Case {
        std::string_view name;
        // Each change runs on a fresh repository and may leave staged work, unstaged work or both.
        std::function<void(const GitRepo&)> change; // on a repository holding a.txt and b.txt (20 lines each)
    };
    const Case cases[] = {
        {"staged rename with edits",
         [](const GitRepo& repo) {
             // A staged rename whose content also gains a line, so git still pairs it and counts
             // one addition.
             repo.git({"mv", "a.txt", "renamed.txt"});
             repo.write("renamed.txt", lines(1, 20) + "more\n");
             repo.git({"add", "renamed.txt"});
         }},
        {"staged rename plus a link where the file was",
         [](const GitRepo& repo) {
             // a.txt is renamed in the index, then a link with the old name, pointing at the new
             // file, is staged. The staged side holds a rename plus an added link.
             repo.git({"mv", "a.txt", "renamed.txt"});
             std::filesystem::create_symlink("renamed.txt", repo.path() / "a.txt");
             repo.git({"add", "a.txt"});
         }},
        {"type change in the work tree",
         [](const GitRepo& repo) {
             // The file is replaced by a link only in the work tree, so the type change is
             // unstaged.
             repo.remove("a.txt");
             std::filesystem::create_symlink("b.txt", repo.path() / "a.txt");
         }},
        {"intent to add",
         [](const GitRepo& repo) {
             // add -N leaves an empty placeholder for new.txt in the index, so its two lines show
             // on the work-tree side.
             repo.write("new.txt", "one\ntwo\n");
             repo.git({"add", "-N", "new.txt"});
         }},
        {"CRLF under core.autocrlf",
         [](const GitRepo& repo) {
             repo.git({"config", "core.autocrlf", "true"});
             std::string crlf;
             for (int i = 1; i <= 20; ++i)
                 crlf += (i == 7 ? std::string("changed") : "line " + std::to_string(i)) + "\r\n";
             repo.write("b.txt", crlf);
         }},
        {"CRLF committed before text=auto",
         [](const GitRepo& repo) {
             // The file is committed with CRLF before text=auto applies. After one line changes,
             // the loader must count the file as git does under the new attribute.
             repo.write("crlf.txt", "one\r\ntwo\r\nthree\r\n");
             repo.commit_all("crlf");
             repo.write(".gitattributes", "* text=auto\n");
             repo.commit_all("attributes");
             repo.write("crlf.txt", "one\r\nTWO\r\nthree\r\n");
         }},
        {"CRLF committed before core.autocrlf",
         [](const GitRepo& repo) {
             // The same file, committed with CRLF before core.autocrlf is turned on, then edited
             // on one line.
             repo.write("crlf.txt", "one\r\ntwo\r\nthree\r\n");
             repo.commit_all("crlf");
             repo.git({"config", "core.autocrlf", "true"});
             repo.write("crlf.txt", "one\r\nTWO\r\nthree\r\n");
         }},
    };
    // Each case starts from a.txt and b.txt committed with 20 lines each. It then applies its
    // change and reads git's view before loading.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        repo.write("a.txt", lines(1, 20));
        repo.write("b.txt", lines(1, 20));
        repo.commit_all("base");
        c.change(repo);
        auto [staged, unstaged] = git_shows(repo);
        // However the load is split between threads.
        for (bool second_thread : {true, false}) {
            SCOPED_TRACE(second_thread ? "two threads" : "one thread");
            // Both the single-threaded and two-threaded loads must give git's lists.
            auto l = load_snapshot(repo.path(), LoadTuning{.second_thread = second_thread});
            ASSERT_TRUE(l);
            EXPECT_EQ(shown(l->snapshot.staged), staged);
            EXPECT_EQ(shown(l->snapshot.unstaged), unstaged);
            // Each listed file's diff has the lines its counts say.
            for (bool on_staged : {true, false})
                for (const ChangeEntry& e : on_staged ? l->snapshot.staged : l->snapshot.unstaged) {
                    SCOPED_TRACE(e.path);
                    ASSERT_TRUE(l->diffs.contains({e.path, on_staged}));
                    const FileDiff& d = l->diffs.at({e.path, on_staged});
                    // Added and Removed lines in each diff must equal the entry's counts on both
                    // sides.
                    EXPECT_EQ(d.count(DiffLineKind::Added), e.additions);
                    EXPECT_EQ(d.count(DiffLineKind::Removed), e.deletions);
                    // Only renamed entries carry an old path, and their diff must name the same
                    // one.
                    if (!e.old_path.empty()) {
                        EXPECT_EQ(d.old_path, e.old_path);
                    }
                }
        }
    }
}
