#include "toolkit/ui/window.h"

#include <QApplication>
#include <QCompleter>
#include <QFileSystemModel>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSyntaxHighlighter>
#include <QTimer>
#include <QWidget>

#include "toolkit/sys/runtime.h"
#include "toolkit/sys/wake.h"
#include "toolkit/ui/automation.h"
#include "toolkit/ui/automation_server.h"
#include "toolkit/ui/document.h"
#include "toolkit/ui/painter.h"

namespace tk {
namespace {

QString qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
// Mutes what a line holds past the length its guide sets. The editor's font is proportional, so a
// guide cannot be a line at a fixed x: the characters past the length are what shows where it is.
class GuideHighlighter : public QSyntaxHighlighter {
public:
    GuideHighlighter(QTextDocument* document, LineGuides guides, Color muted)
        : QSyntaxHighlighter(document), m_guides(guides) {
        m_muted.setForeground(QColor(muted.r, muted.g, muted.b, muted.a));
    }

protected:
    void highlightBlock(const QString& text) override {
        int line = currentBlock().blockNumber();
        // The state tells whether the block is the first line: when that changes (the first line was
        // joined to the next, or a line put before it), the blocks after it are highlighted again.
        setCurrentBlockState(line == 0 ? 0 : 1);
        size_t limit = m_guides.limit(static_cast<size_t>(line));
        if (limit == 0)
            return;
        // The limit counts characters (code points), not UTF-16 units.
        int at = 0;
        for (size_t n = 0; n < limit && at < text.size(); ++n)
            at += text.at(at).isHighSurrogate() && at + 1 < text.size() ? 2 : 1;
        if (at < text.size())
            setFormat(at, static_cast<int>(text.size()) - at, m_muted);
    }

private:
    LineGuides m_guides;
    QTextCharFormat m_muted;
};

QString css(Color c) { return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.r).arg(c.g).arg(c.b).arg(c.a / 255.0); }

KeyEvent key_event(const QKeyEvent& e) {
    KeyEvent k;
    k.released = e.type() == QEvent::KeyRelease;
    k.modifiers = {bool(e.modifiers() & Qt::ShiftModifier), bool(e.modifiers() & Qt::ControlModifier),
                   bool(e.modifiers() & Qt::AltModifier)};
    switch (e.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!(e.modifiers() & Qt::ShiftModifier))
            k.named = NamedKey::Enter;
        else
            k.text.assign(1, '\n');
        return k;
    case Qt::Key_Escape: k.named = NamedKey::Escape; return k;
    case Qt::Key_Up: k.named = NamedKey::Up; return k;
    case Qt::Key_Down: k.named = NamedKey::Down; return k;
    case Qt::Key_Left: k.named = NamedKey::Left; return k;
    case Qt::Key_Right: k.named = NamedKey::Right; return k;
    case Qt::Key_Tab: k.named = NamedKey::Tab; return k;
    // Shift+Tab arrives as its own key on X11.
    case Qt::Key_Backtab:
        k.named = NamedKey::Tab;
        k.modifiers.shift = true;
        return k;
    case Qt::Key_Backspace: k.named = NamedKey::Backspace; return k;
    case Qt::Key_Delete: k.named = NamedKey::Delete; return k;
    case Qt::Key_Home: k.named = NamedKey::Home; return k;
    case Qt::Key_End: k.named = NamedKey::End; return k;
    case Qt::Key_PageUp: k.named = NamedKey::PageUp; return k;
    case Qt::Key_PageDown: k.named = NamedKey::PageDown; return k;
    case Qt::Key_F5: k.named = NamedKey::F5; return k;
    default: break;
    }
    if (!e.text().isEmpty())
        k.text = e.text().toStdString();
    else
        k.named = NamedKey::Other;
    return k;
}

PointerButton pointer_button(Qt::MouseButton b) {
    switch (b) {
    case Qt::LeftButton: return PointerButton::Primary;
    case Qt::RightButton: return PointerButton::Secondary;
    case Qt::MiddleButton: return PointerButton::Middle;
    default: return PointerButton::Other;
    }
}

} // namespace

struct Window::Editor {
    TextInput* input = nullptr;
    QWidget* widget = nullptr; // a QLineEdit or a QPlainTextEdit, owned by the window's widget
    Rect rect;
    bool placed = false;
};

// The QWidget of the window: paints frames and turns Qt events into tk events.
class Window::Surface : public QWidget {
public:
    explicit Surface(Window& owner) : m_owner(owner) {
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    // Tab and Shift+Tab are the application's keys (its focus order), not Qt's walk through the editors.
    bool focusNextPrevChild(bool) override { return false; }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Laid out at no less than the minimum size, even where no window manager holds the window to it:
        // below that the content is cut off, never pushed over itself.
        m_owner.frame(painter, {static_cast<double>(std::max(width(), minimumWidth())),
                                static_cast<double>(std::max(height(), minimumHeight()))});
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (!m_owner.deliver(key_event(*e)))
            QWidget::keyPressEvent(e);
    }
    void keyReleaseEvent(QKeyEvent* e) override { m_owner.deliver(key_event(*e)); }
    void mouseMoveEvent(QMouseEvent* e) override { m_owner.deliver(move_event(e->localPos())); }
    void mousePressEvent(QMouseEvent* e) override { m_owner.deliver(button_event(*e, true)); }
    void mouseReleaseEvent(QMouseEvent* e) override { m_owner.deliver(button_event(*e, false)); }
    void wheelEvent(QWheelEvent* e) override {
        WheelEvent w;
        w.line_dx = e->angleDelta().x() / 120.0;
        w.line_dy = e->angleDelta().y() / 120.0;
        w.modifiers = {bool(e->modifiers() & Qt::ShiftModifier), bool(e->modifiers() & Qt::ControlModifier),
                       bool(e->modifiers() & Qt::AltModifier)};
        if (!e->pixelDelta().isNull()) {
            w.has_pixels = true;
            w.pixel_dx = e->pixelDelta().x() * m_owner.scale();
            w.pixel_dy = e->pixelDelta().y() * m_owner.scale();
        }
        m_owner.deliver(w);
    }
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        update();
    }
    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        if (e->type() == QEvent::ActivationChange && isActiveWindow())
            m_owner.deliver(ActivationEvent{});
    }
    void closeEvent(QCloseEvent* e) override {
        m_owner.save_geometry();
        m_owner.deliver(CloseEvent{});
        QWidget::closeEvent(e);
    }

public:
    PointerMoveEvent move_event(QPointF local) const {
        return PointerMoveEvent{{local.x() * m_owner.scale(), local.y() * m_owner.scale()}};
    }
    PointerButtonEvent button_event(const QMouseEvent& e, bool pressed) const {
        return PointerButtonEvent{pointer_button(e.button()), pressed,
                                  {e.localPos().x() * m_owner.scale(), e.localPos().y() * m_owner.scale()},
                                  {bool(e.modifiers() & Qt::ShiftModifier), bool(e.modifiers() & Qt::ControlModifier),
                                   bool(e.modifiers() & Qt::AltModifier)}};
    }

private:
    Window& m_owner;
};

// Sees the editors' events first: pointer events are reported to the application (then reach the editor),
// Enter and Escape go to the application only, other keys reach the editor when the application lets
// its input take them.
// The property of a completion list that names its field.
constexpr const char* k_completion_popup = "tk_completion_popup";

class Window::EditorFilter : public QObject {
public:
    explicit EditorFilter(Window& owner) : m_owner(owner) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget)
            return false;
        if (auto* field = qobject_cast<QLineEdit*>(widget->property(k_completion_popup).value<QObject*>())) {
            // Enter in a field's completion list takes the entry and submits the field, as one Enter typed in
            // the field does; it is not spent on closing the list.
            auto* key = static_cast<QKeyEvent*>(event);
            if (event->type() != QEvent::KeyPress || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter))
                return false;
            auto* list = static_cast<QAbstractItemView*>(widget);
            QCompleter* completer = field->completer();
            if (completer && list->currentIndex().isValid() && completer->setCurrentRow(list->currentIndex().row()))
                field->setText(completer->currentCompletion());
            list->hide();
            m_owner.deliver(KeyEvent{NamedKey::Enter, "", {}});
            return true;
        }
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride: {
            auto* key = static_cast<QKeyEvent*>(event);
            KeyEvent k = key_event(*key);
            // Tab leaves the editor through the application's focus order.
            bool named_submit = k.named == NamedKey::Enter || k.named == NamedKey::Escape || k.named == NamedKey::Tab;
            if (event->type() == QEvent::ShortcutOverride) {
                // Keep Enter and Escape away from shortcuts so that the key press follows.
                if (named_submit)
                    event->accept();
                return false;
            }
            bool consumed = m_owner.deliver(k);
            if (named_submit)
                return consumed;
            return !consumed;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            QPointF local = widget->mapTo(m_owner.m_surface.get(), mouse->localPos().toPoint());
            local += mouse->localPos() - mouse->localPos().toPoint();
            if (event->type() == QEvent::MouseMove)
                m_owner.deliver(m_owner.m_surface->move_event(local));
            else
                m_owner.deliver(PointerButtonEvent{
                    pointer_button(mouse->button()),
                    event->type() == QEvent::MouseButtonPress,
                    {local.x() * m_owner.scale(), local.y() * m_owner.scale()},
                    {bool(mouse->modifiers() & Qt::ShiftModifier), bool(mouse->modifiers() & Qt::ControlModifier),
                     bool(mouse->modifiers() & Qt::AltModifier)}});
            return false;
        }
        case QEvent::FocusIn:
            if (m_owner.m_access)
                m_owner.m_access->editor_focused(widget);
            return false;
        default:
            return false;
        }
    }

private:
    Window& m_owner;
};

Window::Window(std::unique_ptr<Application> app, Document& document, const Theme& theme)
    : m_app(std::move(app)), m_document(document), m_theme(theme), m_surface(std::make_unique<Surface>(*this)),
      m_filter(std::make_unique<EditorFilter>(*this)) {
    runtime::mark_ui_thread();
    // A wake from another thread becomes a frame on this one; the queued call is dropped with the surface.
    m_wake_token = set_wake_handler([this] {
        QMetaObject::invokeMethod(m_surface.get(), [this] { request_frame(); }, Qt::QueuedConnection);
    });
    QPalette palette = m_surface->palette();
    palette.setColor(QPalette::Window, QColor(m_theme.background.r, m_theme.background.g, m_theme.background.b));
    m_surface->setPalette(palette);
    m_access = std::make_unique<AccessBridge>(*this);
}

Window::~Window() {
    m_access.reset();
    remove_wake_handler(m_wake_token);
    // The socket goes first, so that no request reaches an application that is going.
    m_server.reset();
    m_endpoint.reset();
    for (auto& [input, editor] : m_editors)
        input->set_detach_hook(nullptr);
    m_editors.clear();
    m_app.reset();
}

QWidget& Window::widget() { return *m_surface; }
void Window::set_window_title(const std::string& title) { m_surface->setWindowTitle(qstring(title)); }
void Window::resize(int width, int height) { m_surface->resize(width, height); }
void Window::show() {
    m_surface->show();
    // The window itself holds the keyboard until the application focuses an input; otherwise activation
    // hands it to the first editor, and the screen keys would type into the commit message.
    m_surface->setFocus(Qt::ActiveWindowFocusReason);
}
double Window::scale() const { return m_surface->devicePixelRatioF(); }

namespace {

constexpr std::string_view k_geometry_map = "window";

struct SavedGeometry {
    std::optional<int64_t> x, y;
    int64_t width = 0, height = 0;
    bool maximized = false;
    std::string screen;
};

std::optional<SavedGeometry> saved_geometry(const Document& doc) {
    auto map = doc.get(Document::root(), k_geometry_map);
    auto* ref = map ? std::get_if<Document::MapRef>(&*map) : nullptr;
    if (!ref)
        return std::nullopt;
    auto integer = [&](std::string_view key) -> std::optional<int64_t> {
        auto v = doc.get(*ref, key);
        auto* i = v ? std::get_if<int64_t>(&*v) : nullptr;
        return i ? std::optional(*i) : std::nullopt;
    };
    SavedGeometry saved;
    auto width = integer("width"), height = integer("height");
    if (!width || !height || *width <= 0 || *height <= 0)
        return std::nullopt;
    saved.width = *width;
    saved.height = *height;
    saved.x = integer("x");
    saved.y = integer("y");
    if (auto v = doc.get(*ref, "maximized"); v && std::holds_alternative<bool>(*v))
        saved.maximized = std::get<bool>(*v);
    if (auto v = doc.get(*ref, "screen"); v && std::holds_alternative<std::string>(*v))
        saved.screen = std::get<std::string>(*v);
    return saved;
}

QScreen* screen_named(const std::string& name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (!name.empty() && screen->name().toStdString() == name)
            return screen;
    return QGuiApplication::primaryScreen();
}

} // namespace

void Window::show_restored(WindowSize fallback, WindowSize minimum) {
    std::optional<SavedGeometry> saved = saved_geometry(m_document);
    QScreen* screen = screen_named(saved ? saved->screen : std::string());
    // A scale factor (QT_SCALE_FACTOR, a high-density screen) shrinks the logical area the window has.
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, fallback.width, fallback.height);
    int width = static_cast<int>(std::min<int64_t>(saved ? saved->width : fallback.width, area.width()));
    int height = static_cast<int>(std::min<int64_t>(saved ? saved->height : fallback.height, area.height()));
    if (minimum.width > 0 || minimum.height > 0)
        m_surface->setMinimumSize(std::min(minimum.width, area.width()), std::min(minimum.height, area.height()));
    QRect placed(0, 0, width, height);
    // The saved place only when the whole window is still on the screen's area; centred otherwise.
    if (saved && saved->x && saved->y && area.contains(QRect(int(*saved->x), int(*saved->y), width, height)))
        placed.moveTopLeft(QPoint(int(*saved->x), int(*saved->y)));
    else
        placed.moveCenter(area.center());
    // A place inside another screen's area puts the window on that screen.
    m_surface->setGeometry(placed);
    if (saved && saved->maximized)
        m_surface->setWindowState(m_surface->windowState() | Qt::WindowMaximized);
    show();
}

void Window::save_geometry() {
    QWidget& w = *m_surface;
    bool maximized = w.isMaximized();
    // A maximised window keeps the size and place it goes back to.
    QRect normal = maximized || w.isFullScreen() ? w.normalGeometry() : w.geometry();
    if (normal.isEmpty())
        normal = w.geometry();
    std::string screen = w.screen() ? w.screen()->name().toStdString() : std::string();
    auto saved = m_document.transact([&](Document& doc) -> base::Result<void> {
        auto map = TRY(doc.put_map(Document::root(), k_geometry_map));
        TRY(doc.put(map, "x", int64_t{normal.x()}));
        TRY(doc.put(map, "y", int64_t{normal.y()}));
        TRY(doc.put(map, "width", int64_t{normal.width()}));
        TRY(doc.put(map, "height", int64_t{normal.height()}));
        TRY(doc.put(map, "maximized", maximized));
        TRY(doc.put(map, "screen", screen));
        return {};
    });
    // Losing the window's place is no reason to keep the window from closing.
    (void)saved;
}

void Window::request_frame() {
    if (m_frame_pending)
        return;
    m_frame_pending = true;
    m_surface->update();
}

void Window::frame(QPainter& qp, Size size) {
    m_frame_pending = false;
    ++m_frames;
    // A move to a screen with another scale factor is an event of its own.
    if (double s = scale(); s != m_last_scale) {
        m_last_scale = s;
        EventContext ctx{s};
        m_app->handle_event(ScaleFactorEvent{s}, ctx);
    }
    bind_action_host();
    m_app->sync_state(m_document);
    if (std::string title = m_app->window_title(); !title.empty() && title != m_title) {
        m_title = title;
        set_window_title(title);
    }
    if (!m_root)
        m_root = m_app->create_root_layout(m_tree);
    m_tree.set_rect(*m_root, Rect{0, 0, size.width, size.height});
    m_app->apply_layout(m_tree, *m_root, Point{0, 0});

    qp.setRenderHint(QPainter::Antialiasing);
    qp.setRenderHint(QPainter::TextAntialiasing);
    qp.fillRect(QRectF(0, 0, size.width, size.height),
                QColor(m_theme.background.r, m_theme.background.g, m_theme.background.b));
    for (auto& [input, editor] : m_editors)
        editor->placed = false;
    Painter painter(qp);
    PaintContext ctx{painter, m_text, m_theme, *this};
    m_app->paint(ctx);
    apply_placements();
    if (m_access)
        m_access->after_frame();
    schedule_next_frame();
}

void Window::schedule_next_frame() {
    if (!m_app->wants_frame())
        return;
    // About sixty frames a second while something moves or waits.
    QTimer::singleShot(16, m_surface.get(), [this] { request_frame(); });
}

void Window::place(TextInput& input, const Rect& rect) {
    Editor& editor = editor_for(input);
    editor.rect = rect;
    editor.placed = rect.has_area();
}

Window::Editor& Window::editor_for(TextInput& input) {
    auto found = m_editors.find(&input);
    if (found != m_editors.end())
        return *found->second;
    auto editor = std::make_unique<Editor>();
    editor->input = &input;
    QFont font("DejaVu Sans");
    font.setPointSizeF(input.text_size() * 0.75);
    QString style = QStringLiteral("background:%1; color:%2; border:1px solid %3; border-radius:6px; padding:2px 8px;"
                                   "selection-background-color:%4;")
                        .arg(css(m_theme.surface), css(m_theme.text), css(m_theme.edge_on(m_theme.surface)),
                             css(m_theme.accent_soft));
    if (input.kind() == InputKind::MultiLine) {
        auto* edit = new QPlainTextEdit(m_surface.get());
        edit->setPlaceholderText(qstring(input.placeholder()));
        edit->setPlainText(qstring(input.text()));
        edit->setTabChangesFocus(true);
        // A new text can enable a button (Commit, Branch, Open), also when no key was pressed (a screen
        // reader set it): the next frame shows it.
        QObject::connect(edit, &QPlainTextEdit::textChanged, [this, ptr = editor.get(), edit] {
            ptr->input->editor_changed_text(edit->toPlainText().toStdString());
            request_frame();
        });
        edit->viewport()->installEventFilter(m_filter.get());
        edit->viewport()->setMouseTracking(true);
        if (input.line_guides() != LineGuides{})
            new GuideHighlighter(edit->document(), input.line_guides(), m_theme.text_muted);
        editor->widget = edit;
    } else {
        auto* edit = new QLineEdit(m_surface.get());
        edit->setPlaceholderText(qstring(input.placeholder()));
        edit->setText(qstring(input.text()));
        if (input.kind() == InputKind::Password)
            edit->setEchoMode(QLineEdit::Password);
        if (input.completion() == Completion::Directories) {
            auto* model = new QFileSystemModel(edit);
            model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
            model->setRootPath(QString());
            auto* completer = new QCompleter(model, edit);
            edit->setCompleter(completer);
            // Ours sees the list's keys before the completer's own filter.
            completer->popup()->setProperty(k_completion_popup, QVariant::fromValue<QObject*>(edit));
            completer->popup()->installEventFilter(m_filter.get());
        }
        QObject::connect(edit, &QLineEdit::textChanged, [this, ptr = editor.get()](const QString& t) {
            ptr->input->editor_changed_text(t.toStdString());
            request_frame();
        });
        editor->widget = edit;
    }
    Qt::InputMethodHints hints = Qt::ImhNone;
    if (input.hints().has(InputHint::NoAutoCapitals))
        hints |= Qt::ImhNoAutoUppercase;
    if (input.hints().has(InputHint::NoPredictiveText))
        hints |= Qt::ImhNoPredictiveText;
    if (input.hints().has(InputHint::LatinOnly))
        hints |= Qt::ImhLatinOnly;
    editor->widget->setInputMethodHints(hints);
    editor->widget->setFont(font);
    editor->widget->setStyleSheet(style);
    // The style sheet's text colour would also colour the placeholder; polish first, then mute it.
    editor->widget->ensurePolished();
    QPalette palette = editor->widget->palette();
    palette.setColor(QPalette::PlaceholderText, QColor(m_theme.text_muted.r, m_theme.text_muted.g, m_theme.text_muted.b, m_theme.text_muted.a));
    editor->widget->setPalette(palette);
    editor->widget->setAccessibleName(qstring(input.label()));
    editor->widget->setObjectName(qstring(input.id()));
    editor->widget->setMouseTracking(true);
    editor->widget->installEventFilter(m_filter.get());
    editor->widget->hide();
    Editor* raw = editor.get();
    input.set_detach_hook([this, raw] {
        raw->widget->deleteLater();
        m_editors.erase(raw->input);
    });
    return *m_editors.emplace(&input, std::move(editor)).first->second;
}

void Window::apply_placements() {
    for (auto& [input, editor] : m_editors) {
        QWidget* w = editor->widget;
        if (!editor->placed) {
            if (w->hasFocus())
                m_surface->setFocus();
            w->hide();
            continue;
        }
        // The application may have changed the text (for example cleared it after a commit).
        if (auto* line = qobject_cast<QLineEdit*>(w); line && line->text().toStdString() != input->text())
            line->setText(qstring(input->text()));
        if (auto* plain = qobject_cast<QPlainTextEdit*>(w); plain && plain->toPlainText().toStdString() != input->text())
            plain->setPlainText(qstring(input->text()));
        const Rect& r = editor->rect;
        w->setGeometry(QRect(static_cast<int>(r.x0), static_cast<int>(r.y0), static_cast<int>(r.width()),
                             static_cast<int>(r.height())));
        w->show();
        if (input->focused() && !w->hasFocus())
            w->setFocus(Qt::OtherFocusReason);
        else if (!input->focused() && w->hasFocus())
            m_surface->setFocus();
    }
}

QWidget* Window::access_editor(const Rect& bounds) {
    for (auto& [input, editor] : m_editors)
        if (editor->placed && editor->rect == bounds)
            return editor->widget;
    return nullptr;
}

void Window::render_inputs(QPainter& painter) {
    for (auto& [input, editor] : m_editors)
        if (editor->placed)
            editor->widget->render(&painter, editor->widget->pos());
}

void Window::bind_action_host() {
    if (auto* host = m_app->action_host_for_binding())
        host->bind(&m_document, &m_registry);
}

bool Window::deliver(const Event& event) {
    bind_action_host();
    EventContext ctx{scale()};
    bool consumed = m_app->handle_event(event, ctx);
    // A typed action the event recorded is reported to automation hosts.
    if (m_endpoint)
        m_endpoint->collect_records();
    request_frame();
    return consumed;
}

void Window::stop_automation() {
    m_server.reset();
    m_endpoint.reset();
}

base::Result<std::filesystem::path> Window::start_automation(const std::string& app_id) {
    bind_action_host();
    if (!m_endpoint)
        m_endpoint = std::make_unique<automation::Endpoint>(*m_app, m_document, m_registry,
                                                            actions::ActionContext{app_id, m_app->app_name()});
    if (!m_server)
        m_server = TRY(automation::Server::start(*m_endpoint, [this] {
            bind_action_host();
            request_frame();
        }));
    return m_server->path();
}

} // namespace tk
