/*
 * Holds the program's message texts for two locales, en-US and de-DE, and registers them with the
 * toolkit's i18n layer. catalogs() returns one pair per locale: the locale tag, and one string
 * holding every message of that locale as "key = text" lines. install_catalog() hands that list to
 * tk::I18n::install_system together with "en-US". Both locales carry the same 28 keys in the same
 * order, so a message added to one text gets its line in the other too, to keep the two alike.
 */
#include "app/catalog.h"

#include "toolkit/sys/i18n.h"

namespace gc {

// Builds a fresh vector on each call and caches nothing. A placeholder "{ $name }" names its value
// after the dollar sign, such as $remote, $branch or $count. A count has two keys: a plain one,
// and one ending in -one with the number written out. So a fetch of 1 commit can read "1 new
// commit" instead of "1 new commits".
std::vector<std::pair<std::string, std::string>> catalogs() {
    return {
        {"en-US", "git-remote-running = Working with remote\u2026\n"
                  "git-remote-busy = Wait for the current remote operation to finish.\n"
                  "git-remote-worker-stopped = The remote worker stopped unexpectedly. Check repository state before "
                  "retrying.\n"
                  "git-remote-receiving = Receiving objects { $percent } % ({ $done }/{ $total }), { $size }\n"
                  "git-remote-resolving = Resolving deltas { $percent } % ({ $done }/{ $total })\n"
                  "git-remote-writing = Writing objects { $percent } % ({ $done }/{ $total }), { $size }\n"
                  "git-remote-cancel = Cancel\n"
                  "git-remote-fetched = Fetched { $remote }: { $count } new commits on { $branch }\n"
                  "git-remote-fetched-one = Fetched { $remote }: 1 new commit on { $branch }\n"
                  "git-remote-fetched-branch = Fetched { $remote }: { $branch } updated\n"
                  "git-remote-pulled = Pulled { $count } new commits into { $branch }\n"
                  "git-remote-pulled-one = Pulled 1 new commit into { $branch }\n"
                  "git-remote-pushed = Pushed { $branch } to { $remote }\n"
                  "git-remote-up-to-date = Already up to date\n"
                  "git-remote-fetch-cancelled = Fetch cancelled\n"
                  "git-remote-pull-cancelled = Pull cancelled\n"
                  "git-remote-push-cancelled = Push cancelled\n"
                  "git-result-checked-out = Checked out { $name }\n"
                  "git-result-created-branch = Created and checked out { $name }\n"
                  "git-result-discarded = Discarded changes in { $path }\n"
                  "git-result-discarded-hunk = Discarded a hunk in { $path }\n"
                  "git-remote-fetched-new = Fetched { $remote }: new branch { $branch }\n"
                  "git-result-committed = Committed { $id }: { $summary }\n"
                  "git-result-deleted-branch = Deleted branch { $name } (was { $id })\n"
                  "git-result-stash-applied = Applied stash@{{ $index }}\n"
                  "git-result-stash-conflicts-one = stash applied with conflicts in 1 file\n"
                  "git-result-stash-conflicts = stash applied with conflicts in { $count } files\n"
                  "git-result-stash-saved = Saved stash { $id }\n"},
        {"de-DE", "git-remote-running = Remote-Vorgang l\u00e4uft\u2026\n"
                  "git-remote-busy = Warte, bis der aktuelle Remote-Vorgang abgeschlossen ist.\n"
                  "git-remote-worker-stopped = Der Remote-Prozess wurde unerwartet beendet. Pr\u00fcfe den "
                  "Repository-Zustand vor einem erneuten Versuch.\n"
                  "git-remote-receiving = Empfange Objekte { $percent } % ({ $done }/{ $total }), { $size }\n"
                  "git-remote-resolving = L\u00f6se Deltas auf { $percent } % ({ $done }/{ $total })\n"
                  "git-remote-writing = Schreibe Objekte { $percent } % ({ $done }/{ $total }), { $size }\n"
                  "git-remote-cancel = Abbrechen\n"
                  "git-remote-fetched = Von { $remote } abgerufen: { $count } neue Commits auf { $branch }\n"
                  "git-remote-fetched-one = Von { $remote } abgerufen: 1 neuer Commit auf { $branch }\n"
                  "git-remote-fetched-branch = Von { $remote } abgerufen: { $branch } aktualisiert\n"
                  "git-remote-pulled = { $count } neue Commits in { $branch } geholt\n"
                  "git-remote-pulled-one = 1 neuer Commit in { $branch } geholt\n"
                  "git-remote-pushed = { $branch } nach { $remote } \u00fcbertragen\n"
                  "git-remote-up-to-date = Bereits aktuell\n"
                  "git-remote-fetch-cancelled = Abrufen abgebrochen\n"
                  "git-remote-pull-cancelled = Holen abgebrochen\n"
                  "git-remote-push-cancelled = \u00dcbertragen abgebrochen\n"
                  "git-result-checked-out = { $name } ausgecheckt\n"
                  "git-result-created-branch = { $name } erstellt und ausgecheckt\n"
                  "git-result-discarded = \u00c4nderungen in { $path } verworfen\n"
                  "git-result-discarded-hunk = Einen Abschnitt in { $path } verworfen\n"
                  "git-remote-fetched-new = Von { $remote } abgerufen: neuer Zweig { $branch }\n"
                  "git-result-committed = Commit { $id }: { $summary }\n"
                  "git-result-deleted-branch = Zweig { $name } gel\u00f6scht (war { $id })\n"
                  "git-result-stash-applied = stash@{{ $index }} angewendet\n"
                  "git-result-stash-conflicts-one = Stash mit Konflikten in 1 Datei angewendet\n"
                  "git-result-stash-conflicts = Stash mit Konflikten in { $count } Dateien angewendet\n"
                  "git-result-stash-saved = Stash { $id } gespeichert\n"},
    };
}

// Returns install_system's result directly as a base::Result<void>, so its failure reaches the
// caller as it is.
base::Result<void> install_catalog() { return tk::I18n::install_system("en-US", catalogs()); }

} // namespace gc
