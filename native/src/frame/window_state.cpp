#include "frame/window_state.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QRegion>
#include <QSaveFile>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace qox::frame {

QJsonObject placement_to_json(const WindowPlacement& p) {
  QJsonObject o{{"width", qint64(p.width)},   {"height", qint64(p.height)},     {"x", p.x},
                {"y", p.y},                   {"prev_x", p.prev_x},             {"prev_y", p.prev_y},
                {"maximized", p.maximized},   {"visible", p.visible},           {"decorated", p.decorated},
                {"fullscreen", p.fullscreen}};
  if (p.scale > 0) o.insert("scale", p.scale);
  return o;
}

std::optional<WindowPlacement> placement_from_json(const QJsonObject& o) {
  auto in_range = [&](const char* k, double lo, double hi) {
    return o.value(k).isDouble() && o.value(k).toDouble() >= lo && o.value(k).toDouble() <= hi;
  };
  for (const char* k : {"width", "height"})
    if (!in_range(k, 0, 4294967295.0)) return std::nullopt;
  for (const char* k : {"x", "y", "prev_x", "prev_y"})
    if (!in_range(k, -2147483648.0, 2147483647.0)) return std::nullopt;
  WindowPlacement p;
  p.width = quint32(o.value("width").toDouble());
  p.height = quint32(o.value("height").toDouble());
  p.x = qint32(o.value("x").toDouble());
  p.y = qint32(o.value("y").toDouble());
  p.prev_x = qint32(o.value("prev_x").toDouble());
  p.prev_y = qint32(o.value("prev_y").toDouble());
  p.maximized = o.value("maximized").toBool();
  p.visible = o.value("visible").toBool();
  p.decorated = o.value("decorated").toBool();
  p.fullscreen = o.value("fullscreen").toBool();
  // a scale that makes no sense is as good as none
  if (in_range("scale", 0.25, 16)) p.scale = o.value("scale").toDouble();
  return p;
}

QString window_state_path(const QString& identifier) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" + identifier +
         "/.window-state.json";
}

namespace {

// A placement file is a few hundred bytes; a bigger one is damaged and is not read (a huge one
// would hold up the start).
constexpr qint64 kMaxFileBytes = 64 * 1024;

QJsonObject read_file_object(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = f.read(kMaxFileBytes + 1);
  if (bytes.size() > kMaxFileBytes) return {};
  const auto doc = QJsonDocument::fromJson(bytes);
  return doc.isObject() ? doc.object() : QJsonObject{};
}

}  // namespace

std::optional<WindowPlacement> read_placement(const QString& file, const QString& label) {
  const auto v = read_file_object(file).value(label);
  if (!v.isObject()) return std::nullopt;
  return placement_from_json(v.toObject());
}

bool write_placement(const QString& file, const QString& label, const WindowPlacement& p) {
  // Other windows' placements are kept, as placements: anything else in the file is dropped.
  QJsonObject all;
  const QJsonObject old = read_file_object(file);
  for (auto it = old.begin(); it != old.end(); ++it)
    if (it.value().isObject())
      if (auto kept = placement_from_json(it.value().toObject())) all.insert(it.key(), placement_to_json(*kept));
  all.insert(label, placement_to_json(p));
  QDir().mkpath(QFileInfo(file).absolutePath());
  // Written to a temporary file and renamed, so a crash never leaves half a file.
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return false;
  out.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
  return out.commit();
}

QRect restored_geometry(const WindowPlacement& p, const QList<QRect>& monitors, const QRect& primary,
                        QSize min_size, int top_bar) {
  const int w = std::max<qint64>(min_size.width(), std::min<qint64>(p.width, 1 << 15));
  const int h = std::max<qint64>(min_size.height(), std::min<qint64>(p.height, 1 << 15));
  // A corner near the int limit would overflow the rectangle's right and bottom edges; so far out it
  // is off every monitor anyway (X11 coordinates are 16-bit).
  constexpr qint64 kFar = 1 << 24;
  const QRect r(int(std::clamp<qint64>(p.x, -kFar, kFar)), int(std::clamp<qint64>(p.y, -kFar, kFar)), w, h);
  // A rectangle larger than its monitor (saved on a bigger one, or a damaged file) is cut to the
  // work area and moved inside it: half off-screen it cannot be grabbed, and a 32767-pixel window
  // makes the engine fail at exit.
  auto fit_into = [&](const QRect& area, QRect g) {
    g.setWidth(std::max(min_size.width(), std::min(g.width(), area.width())));
    g.setHeight(std::max(min_size.height(), std::min(g.height(), area.height())));
    return g;
  };
  auto inside = [](const QRect& area, QRect g) {
    g.moveLeft(std::max(area.left(), std::min(g.left(), area.right() + 1 - g.width())));
    g.moveTop(std::max(area.top(), std::min(g.top(), area.bottom() + 1 - g.height())));
    return g;
  };
  // The monitor it opens on: of those showing enough of it to grab it again (100 × 50 pixels), the
  // one nearest its top-left corner, then the one showing most of it.
  const QRect* best = nullptr;
  qint64 best_distance = 0, best_area = 0;
  for (const QRect& m : monitors) {
    const QRect seen = m.intersected(r);
    if (seen.width() < std::min(100, w) || seen.height() < std::min(50, h)) continue;
    const qint64 dx = std::max<qint64>({qint64(m.left()) - r.left(), 0, qint64(r.left()) - m.right()});
    const qint64 dy = std::max<qint64>({qint64(m.top()) - r.top(), 0, qint64(r.top()) - m.bottom()});
    const qint64 distance = dx * dx + dy * dy, area = qint64(seen.width()) * seen.height();
    if (!best || distance < best_distance || (distance == best_distance && area > best_area))
      best = &m, best_distance = distance, best_area = area;
  }
  // Both ends of the top bar, each wholly on the monitors (together: a bar may cross from one
  // monitor to the next).
  auto on_monitors = [&](const QRect& part) {
    qint64 seen = 0;
    for (const QRect& m : monitors) {
      const QRect s = m.intersected(part);
      seen += qint64(s.width()) * s.height();
    }
    return seen >= qint64(part.width()) * part.height();
  };
  const int bar = std::min(top_bar, h), end = std::min(200, w);
  const bool bar_reachable = on_monitors(QRect(r.left(), r.top(), end, bar)) &&
                             on_monitors(QRect(r.left() + w - end, r.top(), end, bar));
  if (best) {
    const QRect fitted = fit_into(*best, r);
    return fitted.size() == r.size() && bar_reachable ? r : inside(*best, fitted);
  }
  QRect c = fit_into(primary, r);
  c.moveCenter(primary.center());
  return c.size() == r.size() ? c : inside(primary, c);
}

namespace {

// As Qt maps a window between its coordinates and the device's: offsets from the monitor's corner and
// sizes scaled and rounded.
QRect scaled_about(const QRect& r, QPoint origin, qreal f) {
  const QPoint corner = origin + QPoint(int(std::lround((r.x() - origin.x()) * f)), int(std::lround((r.y() - origin.y()) * f)));
  return QRect(corner, QSize(int(std::lround(r.width() * f)), int(std::lround(r.height() * f))));
}

// Qt's size of a monitor is its device size divided and rounded: the smallest device size that gives
// it never reaches past the real edge.
QRect device_area(const QRect& area, QPoint origin, qreal f) {
  QRect d = scaled_about(area, origin, f);
  d.setSize(QSize(int(std::ceil((area.width() - 0.5) * f)), int(std::ceil((area.height() - 0.5) * f))));
  return d;
}

QRect device_geometry(const Monitor& m) { return device_area(m.geometry, m.geometry.topLeft(), m.scale); }

// the monitor holding the rectangle's centre, else the nearest one
const Monitor* holder_of(const QRect& r, const QList<Monitor>& monitors, bool device) {
  const QPoint c = r.center();
  const Monitor* best = nullptr;
  qint64 best_distance = 0;
  for (const Monitor& m : monitors) {
    const QRect g = device ? device_geometry(m) : m.geometry;
    if (g.contains(c)) return &m;
    const qint64 dx = std::max<qint64>({qint64(g.left()) - c.x(), 0, qint64(c.x()) - g.right()});
    const qint64 dy = std::max<qint64>({qint64(g.top()) - c.y(), 0, qint64(c.y()) - g.bottom()});
    if (!best || dx * dx + dy * dy < best_distance) best = &m, best_distance = dx * dx + dy * dy;
  }
  return best;
}

qreal scale_at_device(const QRect& r, const QList<Monitor>& monitors) {
  const Monitor* m = holder_of(r, monitors, true);
  return m ? m->scale : 1.0;
}

}  // namespace

QList<Monitor> current_monitors() {
  QList<Monitor> out;
  QScreen* primary = QGuiApplication::primaryScreen();
  // the primary first
  if (primary) out << Monitor{primary->geometry(), primary->availableGeometry(), primary->devicePixelRatio()};
  for (QScreen* s : QGuiApplication::screens())
    if (s != primary) out << Monitor{s->geometry(), s->availableGeometry(), s->devicePixelRatio()};
  return out;
}

QRect to_device(const QRect& r, const QList<Monitor>& monitors) {
  const Monitor* m = holder_of(r, monitors, false);
  return m ? scaled_about(r, m->geometry.topLeft(), m->scale) : r;
}

QRect from_device(const QRect& r, const QList<Monitor>& monitors) {
  const Monitor* m = holder_of(r, monitors, true);
  if (!m) return r;
  const QPoint origin = m->geometry.topLeft();
  QRect l = scaled_about(r, origin, 1 / m->scale);
  // Rounded twice, a rectangle can come back a pixel wider than it was; one fitted to a monitor must stay
  // on it, so it is cut by a pixel (its corner, an offset from the monitor's own, never goes below it).
  for (int i = 0; i < 4; ++i) {
    const QRect d = scaled_about(l, origin, m->scale);
    if (d.right() > r.right()) l.setWidth(l.width() - 1);
    else if (d.bottom() > r.bottom()) l.setHeight(l.height() - 1);
    else break;
  }
  return l;
}

QList<QRect> device_areas(const QList<Monitor>& monitors) {
  QList<QRect> out;
  for (const Monitor& m : monitors) out << device_area(m.available, m.geometry.topLeft(), m.scale);
  return out;
}

QRect fitted_to_monitors(const QRect& r, const QList<QRect>& monitors, const QRect& primary, QSize min_size) {
  if (!r.isValid() || monitors.isEmpty()) return r;
  QRegion on_monitors;
  // the monitor that shows most of it; when none shows any, the nearest one
  const QRect* best = nullptr;
  qint64 best_area = 0, best_distance = 0;
  for (const QRect& m : monitors) {
    on_monitors += m;
    const QRect seen = m.intersected(r);
    const qint64 area = qint64(seen.width()) * seen.height();
    const qint64 dx = std::max<qint64>({qint64(m.left()) - r.right(), 0, qint64(r.left()) - m.right()});
    const qint64 dy = std::max<qint64>({qint64(m.top()) - r.bottom(), 0, qint64(r.top()) - m.bottom()});
    const qint64 distance = dx * dx + dy * dy;
    if (!best || area > best_area || (area == 0 && best_area == 0 && distance < best_distance))
      best = &m, best_area = area, best_distance = distance;
  }
  if (QRegion(r).subtracted(on_monitors).isEmpty()) return r;
  const QRect& area = best ? *best : primary;
  QRect g = r;
  g.setWidth(std::max(min_size.width(), std::min(r.width(), area.width())));
  g.setHeight(std::max(min_size.height(), std::min(r.height(), area.height())));
  g.moveLeft(std::max(area.left(), std::min(g.left(), area.right() + 1 - g.width())));
  g.moveTop(std::max(area.top(), std::min(g.top(), area.bottom() + 1 - g.height())));
  return g;
}

namespace {

constexpr Qt::WindowStates kNotNormal = Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized;

// Q_OBJECT: findChild looks the tracker up by its meta-object; without one it would match any child
// (the window's layout) and read that as a tracker.
class NormalGeometryTracker : public QObject {
  Q_OBJECT
 public:
  explicit NormalGeometryTracker(QWidget& w) : QObject(&w), w_(w) {
    geometry.seed(w.windowState() & kNotNormal ? w.normalGeometry() : w.geometry());
    w.installEventFilter(this);
  }
  NormalGeometry geometry;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o != &w_) return false;
    switch (e->type()) {
      case QEvent::Move:
      case QEvent::Resize:
        geometry.geometry_changed(w_.geometry(), w_.windowState());
        break;
      case QEvent::WindowStateChange:
        geometry.state_changed(w_.windowState(), w_.geometry(),
                               w_.screen() ? w_.screen()->availableGeometry() : QRect());
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QWidget& w_;
};

// The window's rectangle fitted to the monitors, in device pixels and back.
QRect fitted_now(const QRect& r, QSize min_size) {
  const QList<Monitor> monitors = current_monitors();
  if (monitors.isEmpty() || !r.isValid()) return r;
  const QList<QRect> areas = device_areas(monitors);
  const QRect d = to_device(r, monitors);
  const qreal f = scale_at_device(d, monitors);
  const QRect fitted = fitted_to_monitors(d, areas, areas.first(), min_size * f);
  return fitted == d ? r : from_device(fitted, monitors);
}

// Qt follows the monitors (screens added, removed, resized); the window manager moves a maximised
// window to a remaining monitor but gives it back, on restore, the rectangle it had before: on a
// monitor that is gone. So a normal window is fitted when the monitors change, and a window that is
// maximised (fullscreen, minimised) then is fitted as it comes back to normal.
class MonitorKeeper : public QObject {
  Q_OBJECT
 public:
  explicit MonitorKeeper(QWidget& w) : QObject(&w), w_(w) {
    check_.setSingleShot(true);
    check_.setInterval(0);
    connect(&check_, &QTimer::timeout, this, &MonitorKeeper::check);
    // the window manager's placement of a restored window comes in more than one step
    restoring_.setSingleShot(true);
    restoring_.setInterval(500);
    connect(&restoring_, &QTimer::timeout, this, [this] {
      after_restore_ = false;
      check();
    });
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* s) {
      watch(*s);
      monitors_changed();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &MonitorKeeper::monitors_changed);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &MonitorKeeper::monitors_changed);
    for (QScreen* s : QGuiApplication::screens()) watch(*s);
    w.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o != &w_) return false;
    const bool normal = !(w_.windowState() & kNotNormal);
    if (e->type() == QEvent::WindowStateChange && normal && restore_pending_) {
      restore_pending_ = false;
      after_restore_ = true;
      restoring_.start();
      check_.start();
    } else if ((e->type() == QEvent::Move || e->type() == QEvent::Resize) && normal && after_restore_) {
      check_.start();
    }
    return false;
  }

 private:
  void watch(QScreen& s) {
    connect(&s, &QScreen::geometryChanged, this, &MonitorKeeper::monitors_changed);
    connect(&s, &QScreen::availableGeometryChanged, this, &MonitorKeeper::monitors_changed);
  }

  void monitors_changed() {
    if (w_.windowState() & kNotNormal) restore_pending_ = true;
    check_.start();
  }

  void check() {
    if (w_.windowState() & kNotNormal) {
      // what it returns to and what the placement file keeps
      if (auto* t = w_.findChild<NormalGeometryTracker*>(QString(), Qt::FindDirectChildrenOnly))
        t->geometry.seed(fitted_now(t->geometry.normal(), w_.minimumSize()));
      return;
    }
    const QRect r = w_.geometry();
    const QRect fitted = fitted_now(r, w_.minimumSize());
    if (fitted != r) w_.setGeometry(fitted);
  }

  QWidget& w_;
  QTimer check_, restoring_;
  bool restore_pending_ = false, after_restore_ = false;
};

}  // namespace

void keep_on_monitors(QWidget& w) {
  if (!w.findChild<MonitorKeeper*>(QString(), Qt::FindDirectChildrenOnly)) new MonitorKeeper(w);
}

void NormalGeometry::seed(const QRect& r) {
  if (r.isValid()) last_ = prev_ = r;
}

void NormalGeometry::geometry_changed(const QRect& r, Qt::WindowStates states) {
  if (states & kNotNormal || !r.isValid() || r == last_) return;
  prev_ = last_;
  last_ = r;
}

void NormalGeometry::state_changed(Qt::WindowStates states, const QRect& current, const QRect& area) {
  // When the window manager resized before it changed the state, the rectangle that came just before
  // was the maximised one; when the state comes first, the last one is still the normal rectangle.
  // Only a rectangle that fills (nearly) the whole area counts as the maximised one.
  const bool fills = area.isValid() && current.width() * 20 >= area.width() * 19 && current.height() * 20 >= area.height() * 19;
  if (states & (Qt::WindowMaximized | Qt::WindowFullScreen) && current == last_ && fills && prev_.isValid()) last_ = prev_;
}

void track_normal_geometry(QWidget& w) {
  if (!w.findChild<NormalGeometryTracker*>(QString(), Qt::FindDirectChildrenOnly)) new NormalGeometryTracker(w);
}

WindowPlacement capture_placement(const QWidget& w) {
  WindowPlacement p;
  const bool special = w.isMaximized() || w.isFullScreen();
  // For a maximised or fullscreen window remember the normal rectangle it returns to.
  QRect g = special ? w.normalGeometry() : w.geometry();
  if (special)
    if (auto* t = w.findChild<NormalGeometryTracker*>(QString(), Qt::FindDirectChildrenOnly))
      if (t->geometry.normal().isValid()) g = t->geometry.normal();
  const QRect r = g.isValid() ? g : w.geometry();
  const QList<Monitor> monitors = current_monitors();
  const QRect d = to_device(r, monitors);
  const qreal dpr = w.devicePixelRatioF();
  p.width = quint32(std::lround(r.width() * dpr));
  p.height = quint32(std::lround(r.height() * dpr));
  p.x = d.x();
  p.y = d.y();
  const QPoint prev = special ? d.topLeft() : to_device(w.normalGeometry(), monitors).topLeft();
  p.prev_x = prev.x();
  p.prev_y = prev.y();
  p.scale = dpr;
  p.maximized = w.isMaximized();
  p.fullscreen = w.isFullScreen();
  p.visible = w.isVisible();
  p.decorated = !(w.windowFlags() & Qt::FramelessWindowHint);
  return p;
}

namespace {

// The placement (device pixels) fitted to the monitors, set as the window's rectangle.
void place(QWidget& w, const WindowPlacement& device) {
  const QList<Monitor> monitors = current_monitors();
  if (monitors.isEmpty()) return;
  const QList<QRect> areas = device_areas(monitors);
  const qreal f = scale_at_device(QRect(device.x, device.y, 1, 1), monitors);
  w.setGeometry(from_device(restored_geometry(device, areas, areas.first(), w.minimumSize() * f), monitors));
}

}  // namespace

void restore_placement(QWidget& w, const WindowPlacement& p) {
  // The size the user had is kept in the pixels it was saved in: 1100 x 700 saved at 1x opens as
  // 1100 x 700 at 2x, not as half of it. The position is a place on the screen, in its pixels now.
  const qreal saved = p.scale > 0 ? p.scale : 1.0;
  const qreal now = scale_at_device(QRect(p.x, p.y, 1, 1), current_monitors());
  WindowPlacement device = p;
  // (capped well past any screen: a huge damaged size must not wrap round to a small one)
  device.width = quint32(std::lround(std::min(p.width / saved, 1e6) * now));
  device.height = quint32(std::lround(std::min(p.height / saved, 1e6) * now));
  place(w, device);
  if (p.fullscreen)
    w.setWindowState(w.windowState() | Qt::WindowFullScreen);
  else if (p.maximized)
    w.setWindowState(w.windowState() | Qt::WindowMaximized);
}

void fit_default_placement(QWidget& w) {
  const QRect d = to_device(w.geometry(), current_monitors());
  WindowPlacement p;
  p.width = quint32(d.width());
  p.height = quint32(d.height());
  p.x = d.x();
  p.y = d.y();
  place(w, p);
}

}  // namespace qox::frame

#include "window_state.moc"
