// Reading the recorded places from a repository and putting them back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "repo/undo/undo_p.h"

#include <algorithm>
#include <unordered_set>

#include "repo/index/index_file_p.h"

namespace gc::undo {
namespace detail {
namespace fs = std::filesystem;

namespace {

// Git's modes for a regular file, an executable and a symbolic link. apply_files treats a recorded
// mode of 0 as a path to remove.
constexpr uint32_t k_file = 0100644, k_executable = 0100755, k_link = 0120000;
// Of an index entry's extended flags, only these two are recorded and restored.
constexpr uint16_t k_kept_flags = GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE;

// strerror reads errno at the moment of the call, so callers must build their message before any
// later system call can change errno.
std::string errno_text() { return std::strerror(errno); }

std::string workdir_of(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    return workdir ? std::string(workdir) : std::string();
}

// Callers join paths to this folder by plain concatenation, which relies on libgit2 giving both
// folders with a final separator. An empty result means there is no work tree.
std::string folder_of(git_repository* repo, Place place) {
    return place == Place::WorkTree ? workdir_of(repo) : std::string(git_repository_path(repo));
}

// Only a full-length hex id is accepted; an abbreviated one fails. The libgit2 error is cleared
// because this failure carries its own message.
Result<git_oid> parse_oid(const std::string& hex) {
    git_oid id;
    if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, hex.c_str()) < 0) {
        git_error_clear();
        return base::fail("not an object id: " + hex);
    }
    return id;
}

// Returns a copy of the stored bytes of the object; the libgit2 object is freed once they are
// copied.
Result<std::string> read_blob(git_odb* odb, const std::string& hex) {
    git_oid id = TRY(parse_oid(hex));
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &id) < 0)
        return std::unexpected(git_error("read object " + hex));
    std::string bytes(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
    git_odb_object_free(raw);
    return bytes;
}

Result<GitPtr<git_odb>> open_odb(git_repository* repo) {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) < 0)
        return std::unexpected(git_error("open the object database"));
    return GitPtr<git_odb>(raw);
}

// Removes the folders above `path` that are left empty, up to the work tree.
void remove_empty_parents(const std::string& workdir, std::string path) {
    // For "a/b/c.txt" this tries to remove "a/b" and then "a". It stops at the first rmdir that
    // fails, which happens as soon as a folder still holds anything. A path with no '/' left ends
    // the loop, so the work tree itself is never removed.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
        path.resize(slash);
        if (::rmdir((workdir + path).c_str()) != 0)
            return;
    }
}

// Creates the folders above `path`; a file or a link in the way is not the recorded state's to remove.
Result<void> make_parents(const std::string& workdir, const std::string& path) {
    // Checks each prefix in turn, "a" and then "a/b" for "a/b/c.txt". lstat makes a link to a
    // folder count as in the way rather than be followed. EEXIST is tolerated in case the folder
    // appears between the check and mkdir.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = workdir + path.substr(0, slash);
        struct stat st;
        if (::lstat(dir.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            return base::fail("restore " + path + ": " + path.substr(0, slash) + " is in the way");
        }
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
            return base::fail("restore " + path + ": create folder " + path.substr(0, slash) + ": " + errno_text());
    }
    return {};
}

// Writes the file beside its place and renames it over, so that a reader sees the old or the new file whole.
Result<void> write_file(const std::string& workdir, const std::string& path, const FileValue& value,
                        const std::string& bytes) {
    // The counter is shared by every call in the process. Together with the process id it keeps
    // temporary names unique across threads and across processes, and O_EXCL makes any clash fail
    // instead of writing into another file.
    static std::atomic<unsigned> counter = 0;
    std::string full = workdir + path;
    size_t slash = full.rfind('/');
    // The temporary file sits in the destination's own folder, so the rename stays within one
    // filesystem.
    std::string temp = full.substr(0, slash + 1) + ".git-client-undo-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++);
    // The message is built before unlink so that errno_text reports the step that failed, not the
    // cleanup.
    auto failed = [&](std::string step) {
        std::string text = "restore " + path + ": " + step + ": " + errno_text();
        ::unlink(temp.c_str());
        return base::fail(std::move(text));
    };
    // For a link, the stored bytes are its target.
    if (value.mode == k_link) {
        if (::symlink(bytes.c_str(), temp.c_str()) != 0)
            return failed("create link");
    } else {
        // The mode given to open() passes through the umask, as git's checkout does.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, value.mode == k_executable ? 0777 : 0666);
        if (fd < 0)
            return failed("create");
        // write may accept fewer bytes than asked, so the loop continues from where it stopped and
        // retries after a signal interrupt. A zero return counts as a failure, so the loop cannot
        // spin.
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                return failed("write");
            }
            done += static_cast<size_t>(n);
        }
        if (::close(fd) != 0)
            return failed("write");
    }
    struct stat st;
    // An empty folder where the file belongs goes; one with files in it is not ours to remove.
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(full.c_str()) != 0)
        return failed("a folder is in the way");
    // rename replaces a file or link at the destination. A non-empty folder there has already
    // failed above.
    if (::rename(temp.c_str(), full.c_str()) != 0)
        return failed("rename");
    return {};
}

} // namespace

// A missing ref is not an error: it yields a default RefValue, which is how an absent ref is
// recorded. Only refs/stash also records its reflog, because the stash list lives there.
Result<RefValue> read_ref(git_repository* repo, const std::string& name) {
    RefValue value;
    git_reference* raw = nullptr;
    int rc = git_reference_lookup(&raw, repo, name.c_str());
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return value;
    }
    if (rc < 0)
        return std::unexpected(git_error("read " + name));
    GitPtr<git_reference> ref(raw);
    if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) {
        value.kind = RefValue::Kind::Symbolic;
        value.value = git_reference_symbolic_target(ref.get());
    } else {
        value.kind = RefValue::Kind::Direct;
        value.value = oid_hex(*git_reference_target(ref.get()));
    }
    if (name != "refs/stash")
        return value;
    git_reflog* raw_log = nullptr;
    if (git_reflog_read(&raw_log, repo, name.c_str()) < 0)
        return std::unexpected(git_error("read the reflog of " + name));
    // libgit2 numbers reflog entries from the newest, so value.reflog ends up newest first.
    // apply_refs replays it in reverse.
    for (size_t i = 0, n = git_reflog_entrycount(raw_log); i < n; ++i) {
        const git_reflog_entry* e = git_reflog_entry_byindex(raw_log, i);
        const git_signature* who = git_reflog_entry_committer(e);
        value.reflog.push_back({oid_hex(*git_reflog_entry_id_old(e)), oid_hex(*git_reflog_entry_id_new(e)),
                                std::string(view(who->name)), std::string(view(who->email)),
                                std::string(view(git_reflog_entry_message(e))), who->when.time,
                                who->when.offset});
    }
    git_reflog_free(raw_log);
    return value;
}

// Looks the path up at each of the four stages. A conflicted path can therefore yield several
// entries, while a resolved one yields its single stage-0 entry.
std::vector<IndexEntryValue> read_index_entries(git_index* index, const std::string& path) {
    std::vector<IndexEntryValue> entries;
    for (int stage = 0; stage <= 3; ++stage) {
        if (const git_index_entry* e = git_index_get_bypath(index, path.c_str(), stage))
            entries.push_back({stage, e->mode, oid_hex(e->id), static_cast<uint16_t>(e->flags_extended & k_kept_flags)});
    }
    return entries;
}

// Reads the index file directly and collects the entries of the listed paths and of every path
// under the listed folders. A missing index file gives an empty map, and a file this reader cannot
// handle gives nullopt.
std::optional<std::map<std::string, std::vector<IndexEntryValue>>> scan_index(
    git_repository* repo, const std::vector<std::string>& paths, const std::vector<std::string>& folders) {
    std::map<std::string, std::vector<IndexEntryValue>> found;
    index_file::MappedFile file(std::string(git_repository_path(repo)) + "index");
    if (file.error() == ENOENT)
        return found;
    auto bytes = file.bytes();
    // The file must hold at least the header (signature, version, entry count) and the trailing
    // checksum before anything is read.
    if (file.error() != 0 || bytes.size() < index_file::k_header + index_file::k_hash ||
        std::memcmp(bytes.data(), "DIRC", 4) != 0)
        return std::nullopt;
    std::unordered_set<std::string_view> wanted(paths.begin(), paths.end());
    // Folders none of which holds another: the one at or before a path in sort order is the only one that can
    // hold it.
    std::vector<std::string_view> outer(folders.begin(), folders.end());
    std::sort(outer.begin(), outer.end());
    // After sorting, a folder that begins with the folder kept before it lies inside that folder
    // and is dropped. For example, "src/" and "src/ui/" leave only "src/".
    outer.erase(std::unique(outer.begin(), outer.end(), [](std::string_view a, std::string_view b) { return b.starts_with(a); }),
                outer.end());
    uint32_t version = index_file::get32(bytes.data() + 4);
    uint32_t count = index_file::get32(bytes.data() + 8);
    if (version < 2 || version > 4)
        return std::nullopt;
    bool sparse = false;
    auto walked = index_file::walk_entries(bytes.data(), bytes.size() - index_file::k_hash, version, count,
                                           [&](const index_file::RawEntry& e) {
        // The offsets follow git's on-disk entry layout: ten 32-bit stat fields put the mode at
        // byte 24 and the object id at byte 40.
        const unsigned char* at = bytes.data() + e.offset;
        // Mode 040000 marks a folder entry, which only a sparse index has.
        sparse |= index_file::get32(at + 24) == 040000;
        bool take = wanted.contains(e.path);
        if (!take && !outer.empty()) {
            // upper_bound finds the first folder sorted after the path, so the one before it is
            // the greatest folder not after the path. For "src/a.c" among "doc/" and "src/" that
            // folder is "src/", and the prefix check then confirms the path is inside it.
            auto it = std::upper_bound(outer.begin(), outer.end(), e.path);
            take = it != outer.begin() && e.path.starts_with(*std::prev(it));
        }
        if (!take)
            return;
        git_oid id;
        git_oid_fromraw(&id, at + 40);
        // The stage number sits in bits 12 and 13 of the entry's flags.
        found[std::string(e.path)].push_back({(e.flags >> 12) & 3, index_file::get32(at + 24), oid_hex(id),
                                              static_cast<uint16_t>(e.extended & k_kept_flags)});
    });
    // An index that keeps folders as entries of their own (a sparse index) is libgit2's to read.
    if (!walked || sparse)
        return std::nullopt;
    return found;
}

// Returns a default FileValue when there is nothing to record: no folder for the place, no such
// path, or something that is neither a file nor a link. With Objects::Write the contents are also
// stored in the object database, so apply_files can read them back later; otherwise the id is only
// computed.
Result<FileValue> read_file(git_repository* repo, const std::string& path, Objects objects, Place place) {
    std::string folder = folder_of(repo, place);
    if (folder.empty())
        return FileValue{};
    std::string full = folder + path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
        // ENOTDIR means a file stands where one of the path's folders would be, so the path itself
        // cannot exist.
        if (errno == ENOENT || errno == ENOTDIR)
            return FileValue{};
        return base::fail("read " + path + ": " + errno_text());
    }
    std::string bytes;
    FileValue value;
    if (S_ISLNK(st.st_mode)) {
        // readlink adds no terminator; the buffer is cut back to the length it returns.
        bytes.resize(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(full.c_str(), bytes.data(), bytes.size());
        if (n < 0)
            return base::fail("read link " + path + ": " + errno_text());
        bytes.resize(static_cast<size_t>(n));
        value.mode = k_link;
    } else if (S_ISREG(st.st_mode)) {
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return base::fail("read " + path + ": " + errno_text());
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        for (;;) {
            // When the buffer is full it grows by 4096 and reading goes on until read returns 0. A
            // file that grew since lstat is read whole, and one that shrank is cut to the bytes
            // actually read.
            if (done == bytes.size())
                bytes.resize(bytes.size() + 4096); // the file may have grown since
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ::close(fd);
                return base::fail("read " + path + ": " + errno_text());
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        bytes.resize(done);
        // Only the owner's execute bit decides between the two regular modes git records.
        value.mode = (st.st_mode & S_IXUSR) ? k_executable : k_file;
    } else {
        return FileValue{}; // a folder, a socket: nothing a file restore could bring back
    }
    git_oid id;
    if (objects == Objects::Write) {
        auto odb = TRY(open_odb(repo));
        if (git_odb_write(&id, odb.get(), bytes.data(), bytes.size(), GIT_OBJECT_BLOB) < 0)
            return std::unexpected(git_error("record " + path));
    } else if (git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) < 0) {
        return std::unexpected(git_error("hash " + path));
    }
    value.id = oid_hex(id);
    return value;
}

// Mode 0 removes the path; any other mode writes the blob with the recorded id. Nothing happens
// when the place has no folder, as in a bare repository's work tree.
Result<void> apply_files(git_repository* repo, const std::map<std::string, FileValue>& files, Place place) {
    if (files.empty())
        return {};
    std::string workdir = folder_of(repo, place);
    if (workdir.empty())
        return {};
    // Removals first: a file that goes may be in the way of a folder that a restored file needs.
    for (const auto& [path, value] : files) {
        if (value.mode != 0)
            continue;
        std::string full = workdir + path;
        struct stat st;
        // There is nothing to remove when the path is already gone, and a folder at the path is
        // left as it is.
        if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (::unlink(full.c_str()) != 0)
            return base::fail("remove " + path + ": " + errno_text());
        remove_empty_parents(workdir, path);
    }
    // The object database is opened once for all the writes. If opening fails, the removals above
    // have already taken place.
    auto odb = TRY(open_odb(repo));
    for (const auto& [path, value] : files) {
        if (value.mode == 0)
            continue;
        std::string bytes = TRY(read_blob(odb.get(), value.id));
        // Creating the parents first lets a file come back into folders that were removed since it
        // was recorded.
        TRY(make_parents(workdir, path));
        TRY(write_file(workdir, path, value, bytes));
    }
    return {};
}

namespace {

// Gives `entry` the stat data of its work-tree file when the file holds the entry's bytes, as `git add`
// does, so that git sees the file unchanged without reading it again.
Result<void> take_stat(git_repository* repo, const std::string& workdir, git_index_entry& entry,
                       const std::string& path) {
    // Stat data is filled in only for a stage-0 entry that is not a submodule commit and whose
    // file exists; in every other case `entry` is left unchanged.
    struct stat st;
    if (workdir.empty() || GIT_INDEX_ENTRY_STAGE(&entry) != 0 || entry.mode == GIT_FILEMODE_COMMIT ||
        ::lstat((workdir + path).c_str(), &st) != 0)
        return {};
    if (TRY(read_file(repo, path, Objects::HashOnly)) != FileValue{entry.mode, oid_hex(entry.id)})
        return {};
    // The stat fields are narrowed to the 32-bit widths the index stores.
    entry.ctime = {static_cast<int32_t>(st.st_ctim.tv_sec), static_cast<uint32_t>(st.st_ctim.tv_nsec)};
    entry.mtime = {static_cast<int32_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    entry.dev = static_cast<uint32_t>(st.st_dev);
    entry.ino = static_cast<uint32_t>(st.st_ino);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.file_size = static_cast<uint32_t>(st.st_size);
    return {};
}

} // namespace

// For each recorded path, every stage present is removed first and then the recorded entries are
// added. An empty list therefore leaves the path out of the index, and a conflict comes back with
// all its stages. The changes stay in `index`; this function does not write it to disk.
Result<void> apply_index(git_repository* repo, git_index* index, const State& target) {
    std::string workdir = workdir_of(repo);
    for (const auto& [path, entries] : target.index) {
        for (int stage = 0; stage <= 3; ++stage) {
            if (git_index_get_bypath(index, path.c_str(), stage) && git_index_remove(index, path.c_str(), stage) < 0)
                return std::unexpected(git_error("restore the index entry of " + path));
        }
        for (const auto& value : entries) {
            git_index_entry entry{};
            entry.mode = value.mode;
            entry.id = TRY(parse_oid(value.id));
            // This points at the map's key, which stays alive through the git_index_add call
            // below.
            entry.path = path.c_str();
            entry.flags_extended = value.flags;
            GIT_INDEX_ENTRY_STAGE_SET(&entry, value.stage);
            TRY(take_stat(repo, workdir, entry, path));
            if (git_index_add(index, &entry) < 0)
                return std::unexpected(git_error("restore the index entry of " + path));
        }
    }
    // A rewritten file whose index entry stays as it is: the entry's stat data follows the new file.
    for (const auto& [path, value] : target.files) {
        // This loop handles only paths whose index entry is not being restored; restored entries
        // got their stat data in the loop above.
        const git_index_entry* found = target.index.contains(path) ? nullptr : git_index_get_bypath(index, path.c_str(), 0);
        if (!found || value.mode == 0)
            continue;
        git_index_entry entry = *found;
        TRY(take_stat(repo, workdir, entry, path));
        // The entry is added again only when take_stat changed it, so entries that already match
        // are left untouched.
        if (entry.mtime.seconds != found->mtime.seconds || entry.mtime.nanoseconds != found->mtime.nanoseconds ||
            entry.ino != found->ino || entry.file_size != found->file_size) {
            if (git_index_add(index, &entry) < 0)
                return std::unexpected(git_error("refresh the index entry of " + path));
        }
    }
    return {};
}

// Each ref is set to its recorded state and overwrites whatever is there, since force is 1.
// Removing a ref that is already gone counts as success. Every update is logged with
// `reflog_message`.
Result<void> apply_refs(git_repository* repo, const std::map<std::string, RefValue>& refs,
                        const std::string& reflog_message) {
    for (const auto& [name, value] : refs) {
        git_reference* raw = nullptr;
        int rc = 0;
        switch (value.kind) {
        case RefValue::Kind::Absent:
            rc = git_reference_remove(repo, name.c_str());
            if (rc == GIT_ENOTFOUND) {
                git_error_clear();
                rc = 0;
            }
            break;
        case RefValue::Kind::Symbolic:
            rc = git_reference_symbolic_create(&raw, repo, name.c_str(), value.value.c_str(), 1,
                                               reflog_message.c_str());
            break;
        case RefValue::Kind::Direct: {
            git_oid id = TRY(parse_oid(value.value));
            rc = git_reference_create(&raw, repo, name.c_str(), &id, 1, reflog_message.c_str());
            break;
        }
        }
        git_reference_free(raw);
        if (rc < 0)
            return std::unexpected(git_error("restore " + name));
        // Only a refs/stash that is present goes on to have its reflog rebuilt from the record.
        if (name != "refs/stash" || value.kind == RefValue::Kind::Absent)
            continue;
        // The stash list is the reflog: it comes back line by line, oldest first.
        git_reflog* raw_log = nullptr;
        if (git_reflog_read(&raw_log, repo, name.c_str()) < 0)
            return std::unexpected(git_error("restore the stash list"));
        std::unique_ptr<git_reflog, decltype(&git_reflog_free)> log(raw_log, git_reflog_free);
        // Entry 0 is dropped until none remain, so no earlier line survives and the list ends
        // exactly as recorded.
        while (git_reflog_entrycount(log.get()) > 0) {
            if (git_reflog_drop(log.get(), 0, 0) < 0)
                return std::unexpected(git_error("restore the stash list"));
        }
        for (auto line = value.reflog.rbegin(); line != value.reflog.rend(); ++line) {
            git_signature* raw_sig = nullptr;
            git_oid id = TRY(parse_oid(line->new_id));
            if (git_signature_new(&raw_sig, line->name.c_str(), line->email.c_str(), line->time, line->offset) < 0)
                return std::unexpected(git_error("restore the stash list"));
            GitPtr<git_signature> sig(raw_sig);
            if (git_reflog_append(log.get(), &id, sig.get(), line->message.c_str()) < 0)
                return std::unexpected(git_error("restore the stash list"));
        }
        // The appended lines exist only in memory until this write.
        if (git_reflog_write(log.get()) < 0)
            return std::unexpected(git_error("restore the stash list"));
    }
    return {};
}

} // namespace detail
} // namespace gc::undo
