#pragma once
// The remembered placement of the main window (".window-state.json", keyed by window label).
#include <QJsonObject>
#include <QList>
#include <QRect>
#include <QString>
#include <optional>

class QWidget;

namespace qox::frame {

struct WindowPlacement {
  quint32 width = 0, height = 0;
  qint32 x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = false, decorated = false, fullscreen = false;
  // The device pixel ratio the size was saved at (the file's sizes are device pixels); a file that
  // does not say was written at 1x.
  double scale = 0;
};

QJsonObject placement_to_json(const WindowPlacement& p);
std::optional<WindowPlacement> placement_from_json(const QJsonObject& o);

// The per-user folder named after the identifier holds the file.
QString window_state_path(const QString& identifier);

std::optional<WindowPlacement> read_placement(const QString& file, const QString& label);
bool write_placement(const QString& file, const QString& label, const WindowPlacement& p);

// Where to put the window: the remembered rectangle when it meets a monitor's work area well enough,
// else the remembered size centred on the primary monitor (a placement off every monitor would open
// invisible); a size larger than that work area is cut to it and the window moved inside it.
// The window's top bar (the page's rail: its drag area at the left end, the window buttons at the
// right end) must lie on the monitors, or the window could be neither moved nor closed: a rectangle
// whose bar ends are not on a monitor is moved inside the monitor that shows it.
QRect restored_geometry(const WindowPlacement& p, const QList<QRect>& monitors, const QRect& primary, QSize min_size,
                        int top_bar = 48);

// A monitor as Qt sees it. With a scale above 1, Qt keeps each monitor's top-left corner in device
// pixels and scales the rest around it: side by side in device pixels, the monitors have gaps between
// them in Qt's coordinates. Placement is worked out in device pixels, where they touch.
struct Monitor {
  QRect geometry, available;  // Qt's (device-independent) coordinates
  qreal scale = 1;
};
QList<Monitor> current_monitors();
// A rectangle between Qt's coordinates and device pixels, through the monitor that holds its centre
// (the nearest when none does; unchanged when there is no monitor).
QRect to_device(const QRect& r, const QList<Monitor>& monitors);
QRect from_device(const QRect& r, const QList<Monitor>& monitors);
// The monitors' work areas in device pixels.
QList<QRect> device_areas(const QList<Monitor>& monitors);

// Where a window goes when the monitors change under it: a window wholly on the monitors stays; one
// that is not is cut to and moved wholly inside the monitor that shows most of it (the nearest when
// none shows any of it).
QRect fitted_to_monitors(const QRect& r, const QList<QRect>& monitors, const QRect& primary, QSize min_size);

// The rectangle a maximised window returns to. Under X11 the window manager's resize can arrive before
// its maximised state does, and Qt then takes the maximised rectangle as the normal one; the last two
// normal rectangles are kept so that such a resize can be taken back.
class NormalGeometry {
 public:
  void seed(const QRect& r);
  void geometry_changed(const QRect& r, Qt::WindowStates states);
  // `area`: the room a maximised window fills on its screen (the available geometry)
  void state_changed(Qt::WindowStates states, const QRect& current, const QRect& area);
  QRect normal() const { return last_; }

 private:
  QRect last_, prev_;
};

// Follows the window's moves, resizes and state changes into a NormalGeometry that
// capture_placement then uses.
void track_normal_geometry(QWidget& w);

// Keeps the window, and the rectangle it returns to from maximised or fullscreen, on the monitors
// while they change at run time (a monitor unplugged or redefined). Needs track_normal_geometry.
void keep_on_monitors(QWidget& w);

WindowPlacement capture_placement(const QWidget& w);
void restore_placement(QWidget& w, const WindowPlacement& p);
// Without a usable placement: the window's default rectangle fitted to the monitors the same way.
void fit_default_placement(QWidget& w);

}  // namespace qox::frame
