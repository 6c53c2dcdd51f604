#include "app/catalog.h"

#include "toolkit/sys/i18n.h"

namespace gc {

std::vector<std::pair<std::string, std::string>> catalogs() {
    return {
        {"en-US", "git-remote-running = Working with remote\u2026\n"
                  "git-remote-busy = Wait for the current remote operation to finish.\n"
                  "git-remote-worker-stopped = The remote worker stopped unexpectedly. Check repository state before "
                  "retrying.\n"},
        {"de-DE", "git-remote-running = Remote-Vorgang l\u00e4uft\u2026\n"
                  "git-remote-busy = Warte, bis der aktuelle Remote-Vorgang abgeschlossen ist.\n"
                  "git-remote-worker-stopped = Der Remote-Prozess wurde unerwartet beendet. Pr\u00fcfe den "
                  "Repository-Zustand vor einem erneuten Versuch.\n"},
    };
}

base::Result<void> install_catalog() { return tk::I18n::install_system("en-US", catalogs()); }

} // namespace gc
