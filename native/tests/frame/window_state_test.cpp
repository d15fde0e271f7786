/*
 * Checks how a window's size and position survive being saved, read back and placed on whatever
 * monitors are present. A WindowPlacement goes through write_placement into a JSON file under a
 * label, comes back as an optional from read_placement, and restored_geometry turns it into a
 * rectangle that can be seen and dragged. NormalGeometry supplies the unmaximised rectangle worth
 * saving, fitted_to_monitors corrects a rectangle against a changed monitor list, and to_device
 * and from_device convert between Qt's scaled coordinates and device pixels. The tests share no
 * state: those that touch the disk make their own temporary folder, and the others compare literal
 * rectangles.
 */
#include "frame/window_state.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace qox::frame;

TEST(WindowPlacement, JsonRoundTripAndFile) {
  QTemporaryDir dir;
  // The app.qox.desktop folder does not exist in the fresh temporary directory, so write_placement
  // has to create the parent folder itself.
  const QString file = dir.path() + "/app.qox.desktop/.window-state.json";
  // Positional order is width, height, x, y, prev_x, prev_y, then four flags. Reordering the
  // fields of WindowPlacement would silently change the meaning of the initialisers throughout
  // these tests. The negative x stands for a window partly left of the origin and must keep its
  // sign in JSON.
  WindowPlacement p{900, 600, -50, 120, 10, 20, true, true, false, false};
  ASSERT_TRUE(write_placement(file, "main", p));
  ASSERT_TRUE(write_placement(file, "other", WindowPlacement{}));  // other labels are kept beside it
  auto back = read_placement(file, "main");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 900u);
  EXPECT_EQ(back->x, -50);
  EXPECT_EQ(back->prev_y, 20);
  EXPECT_TRUE(back->maximized);
  EXPECT_FALSE(back->decorated);
  EXPECT_TRUE(read_placement(file, "other"));
  // A label without a record gives an empty optional, not a default placement, so a caller can
  // tell a first start from a saved one.
  EXPECT_FALSE(read_placement(file, "missing"));
}

TEST(WindowPlacement, RejectsMalformedRecords) {
  // In order: a negative width, a width given as a string, a record without y, and an x of
  // 3000000000, which is above the 32-bit maximum of 2147483647. One bad required field rejects
  // the whole record; nothing is clamped or filled in.
  const char* bad[] = {
      R"({"width":-1,"height":600,"x":0,"y":0,"prev_x":0,"prev_y":0})",
      R"({"width":"900","height":600,"x":0,"y":0,"prev_x":0,"prev_y":0})",
      R"({"width":900,"height":600,"x":0,"prev_x":0,"prev_y":0})",
      R"({"width":900,"height":600,"x":3000000000,"y":0,"prev_x":0,"prev_y":0})",
  };
  for (const char* b : bad) EXPECT_FALSE(placement_from_json(QJsonDocument::fromJson(b).object())) << b;
}

TEST(WindowPlacement, ScaleTheSizeWasSavedAtIsKept) {
  WindowPlacement p{2200, 1400, 200, 200};
  // The scale is set by name because the positional initialiser above stops at y. A scale of 0,
  // the default, means it is not known.
  p.scale = 2;
  const auto back = placement_from_json(placement_to_json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scale, 2.0);
  EXPECT_FALSE(placement_to_json(WindowPlacement{900, 600}).contains("scale"));  // unknown: not written
  // The closing brace is left off on purpose: each case appends its scale text and then the brace,
  // so the empty case yields a valid record with no scale at all.
  const QByteArray base = R"({"width":900,"height":600,"x":0,"y":0,"prev_x":0,"prev_y":0)";
  struct Case {
    const char* scale;
    double want;
  } cases[] = {{"", 0}, {R"(,"scale":1.5)", 1.5}, {R"(,"scale":"2")", 0}, {R"(,"scale":0)", 0},
               {R"(,"scale":-2)", 0}, {R"(,"scale":1e9)", 0}};
  // Unlike the required fields, the scale is optional: a string, zero, a negative number and 1e9
  // all read as 0, while 1.5 comes through unchanged.
  for (const auto& c : cases) {
    const auto got = placement_from_json(QJsonDocument::fromJson(base + c.scale + "}").object());
    ASSERT_TRUE(got) << c.scale;  // a bad scale does not lose the placement
    EXPECT_EQ(got->scale, c.want) << c.scale;
  }
}

// A position is kept while enough of the window shows; otherwise the window is centred on the
// primary monitor. For 900x600 on 1920x1080 that is x = (1920 - 900) / 2 = 510 and y = (1080 -
// 600) / 2 = 240. At -880,-590 just 20x10 pixels would show, so that window is centred as well.
TEST(WindowPlacement, RestoredGeometryStaysOnAMonitor) {
  const QList<QRect> monitors{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1920, 1080)};
  const QRect primary(0, 0, 1920, 1080);
  const QSize min(760, 480);
  struct Case {
    WindowPlacement p;
    QRect want;
  } cases[] = {
      {{900, 600, 0, 0, 0, 0}, QRect(0, 0, 900, 600)},
      {{900, 600, 2500, 100, 0, 0}, QRect(2500, 100, 900, 600)},      // on the second monitor
      {{900, 600, 1800, 1000, 0, 0}, QRect(1800, 1000, 900, 600)},    // enough of it still shows
      {{900, 600, 5000, 100, 0, 0}, QRect(510, 240, 900, 600)},       // the monitor is gone: centred
      {{900, 600, -880, -590, 0, 0}, QRect(510, 240, 900, 600)},      // a sliver is not enough
      {{300, 200, 10, 10, 0, 0}, QRect(10, 10, 760, 480)},            // never below the minimum
      // corners at the ends of the 32-bit range: no edge overflows into a visible position
      {{900, 600, 2147483000, 2147483000, 0, 0}, QRect(510, 240, 900, 600)},
      {{900, 600, 2147483647, 100, 0, 0}, QRect(510, 240, 900, 600)},
      {{900, 600, 100, 2147483647, 0, 0}, QRect(510, 240, 900, 600)},
      {{4294967295u, 4294967295u, 2147483647, 2147483647, 0, 0}, QRect(0, 0, 1920, 1080)},
      {{900, 600, -2147483647 - 1, -2147483647 - 1, 0, 0}, QRect(510, 240, 900, 600)},
  };
  // The extreme corners matter because x + width in 32-bit arithmetic would wrap: 2147483647 + 900
  // turns negative and could pass for a position on a monitor. The largest unsigned size must
  // likewise be cut to the monitor before it is narrowed to int.
  for (const auto& c : cases) {
    EXPECT_EQ(restored_geometry(c.p, monitors, primary, min), c.want) << c.p.x << "," << c.p.y;
  }
}

// Showing some part of the window is not enough: its top strip, used for dragging and for the
// window buttons, has to be on a monitor. At y = -400 a 700-pixel-high window still shows 300
// rows, yet it is moved down to y = 0. With the left monitor alone, x = 1500 becomes 1920 - 1100 =
// 820, while with both monitors the strip is covered from 1500 to 2600 and stays.
TEST(WindowPlacement, TopBarLandsOnAMonitor) {
  const QRect left(0, 0, 1920, 1080), right(1920, 0, 1920, 1080);
  const QSize min(760, 480);
  struct Case {
    const char* name;
    QList<QRect> monitors;
    WindowPlacement p;
    QRect want;
  } cases[] = {
      {"bar above the screen", {left, right}, {1100, 700, 300, -400}, QRect(300, 0, 1100, 700)},
      {"bar a few pixels above", {left, right}, {1100, 700, 300, -10}, QRect(300, 0, 1100, 700)},
      {"window buttons past the right edge", {left}, {1100, 700, 1500, 200}, QRect(820, 200, 1100, 700)},
      {"across two monitors, both there", {left, right}, {1100, 700, 1500, 200}, QRect(1500, 200, 1100, 700)},
      {"drag area past the left edge", {left, right}, {1100, 700, -150, 300}, QRect(0, 300, 1100, 700)},
      {"bottom hangs off: the bar is fine", {left, right}, {1100, 700, 300, 900}, QRect(300, 900, 1100, 700)},
      // monitors of different heights: the bar over the short one's missing part
      {"bar where the short monitor ends", {left, QRect(1920, 300, 1366, 768)}, {1100, 700, 1500, 100},
       QRect(820, 100, 1100, 700)},
  };
  // In the last case the right monitor starts at y = 300, so a bar at y = 100 has nothing under it
  // beyond x = 1920, and the window moves left to 820.
  for (const auto& c : cases) EXPECT_EQ(restored_geometry(c.p, c.monitors, left, min), c.want) << c.name;
}

// Each dimension is cut separately, and the position changes only along the axis that needs it. A
// 1000x1500 window at 300,100 keeps x = 300 and its width, but becomes 1056 high and moves up to y
// = 24. The one 2500 wide at x = 2000 lies mostly on the right monitor, so it takes that monitor's
// 1920 pixels and keeps y = 100.
TEST(WindowPlacement, OversizedPlacementIsCutToTheWorkArea) {
  // Work areas: the left monitor loses 24 pixels at the top to a panel.
  const QList<QRect> areas{QRect(0, 24, 1920, 1056), QRect(1920, 0, 1920, 1080)};
  // The fallback is the work area, not the full screen, so a window lost off every monitor lands
  // below the panel at y = 24.
  const QRect primary = areas[0];
  const QSize min(760, 480);
  struct Case {
    const char* name;
    WindowPlacement p;
    QRect want;
  } cases[] = {
      {"saved on a 4K monitor", {3840, 2160, 0, 0, 0, 0}, QRect(0, 24, 1920, 1056)},
      {"too tall only", {1000, 1500, 300, 100, 0, 0}, QRect(300, 24, 1000, 1056)},
      {"too wide, mostly on the right", {2500, 800, 2000, 100, 0, 0}, QRect(1920, 100, 1920, 800)},
      {"40000", {40000, 40000, 0, 0, 0, 0}, QRect(0, 24, 1920, 1056)},
      {"largest unsigned", {4294967295u, 4294967295u, 100, 100, 0, 0}, QRect(0, 24, 1920, 1056)},
      {"oversized and off every monitor", {5000, 3000, 9000, 9000, 0, 0}, QRect(0, 24, 1920, 1056)},
      {"fits: kept where it was", {1900, 1000, 10, 30, 0, 0}, QRect(10, 30, 1900, 1000)},
  };
  for (const auto& c : cases) {
    const QRect got = restored_geometry(c.p, areas, primary, min);
    EXPECT_EQ(got, c.want) << c.name;
    bool inside_one = false;
    for (const QRect& a : areas) inside_one |= a.contains(got);
    EXPECT_TRUE(inside_one || got == c.want) << c.name;
  }
}

TEST(WindowPlacement, DamagedFileIsIgnoredAndWrittenAnew) {
  // The mix covers text that does not parse, valid JSON of the wrong shape, a number too large for
  // a double and very deep nesting. The string with a zero byte is given its length of 12, since
  // construction from a plain literal would stop at the zero after 8 characters.
  const std::string damaged[] = {"", "{", "null", "[]", "\"main\"", "{\"main\":[]}", "{\"main\":{\"width\":1e400}}",
                                 std::string("{\"main\":\0{}}", 12), std::string(100000, '{'), "\xff\xfe{}"};
  const WindowPlacement p{900, 600, 10, 20, 0, 0, false, true, false, false};
  for (const auto& d : damaged) {
    QTemporaryDir dir;
    const QString file = dir.path() + "/.window-state.json";
    {
      // The inner block closes the file, and so flushes it, before read_placement opens the same
      // path.
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      // The size is passed explicitly so that the bytes after an embedded zero reach the disk too.
      f.write(d.data(), qint64(d.size()));
    }
    EXPECT_FALSE(read_placement(file, "main")) << d.substr(0, 40);
    // Damage must not block saving: the unreadable content is replaced, and the next read finds
    // the new record.
    ASSERT_TRUE(write_placement(file, "main", p)) << d.substr(0, 40);
    auto back = read_placement(file, "main");
    ASSERT_TRUE(back) << d.substr(0, 40);
    EXPECT_EQ(back->width, 900u);
  }
}

// Covers both sides of the size bound. With 4 << 20 = 4194304 bytes of junk the file is refused
// even though its main record is good, and the next write starts from nothing. Within the bound,
// other valid placements are carried over, but unknown keys and malformed records are dropped, so
// junk cannot pile up from one save to the next.
TEST(WindowPlacement, HugeFileIsNotReadAndOnlyPlacementsAreWrittenBack) {
  const QByteArray main = R"("main":{"width":900,"height":600,"x":10,"y":20,"prev_x":0,"prev_y":0})";
  const QByteArray other = R"("other":{"width":800,"height":500,"x":0,"y":0,"prev_x":0,"prev_y":0,"extra":[1,2,3]})";
  struct Case {
    const char* name;
    QByteArray text;
    bool readable;
  } cases[] = {
      {"a junk key past the bound", "{" + main + R"(,"junk":")" + QByteArray(4 << 20, 'x') + R"("})", false},
      {"junk within the bound", "{" + main + "," + other + R"(,"junk":"x","n":5,"bad":{"width":"wide"}})", true},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    const QString file = dir.path() + "/.window-state.json";
    {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.text);
    }
    EXPECT_EQ(bool(read_placement(file, "main")), c.readable) << c.name;
    ASSERT_TRUE(write_placement(file, "main", WindowPlacement{1000, 700, 5, 6})) << c.name;
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray back = f.readAll();
    // The result is measured on disk, which shows that the 4 MB of junk was really discarded and
    // not merely skipped while reading.
    EXPECT_LT(back.size(), 1024) << c.name;
    const QJsonObject all = QJsonDocument::fromJson(back).object();
    QStringList want{"main"};
    if (c.readable) want << "other";
    // QJsonObject returns its keys sorted, so main comes before other whatever order they were
    // written in.
    EXPECT_EQ(all.keys(), want) << c.name << ": " << back.left(200).constData();
    // A carried-over record is rebuilt from its known fields instead of being copied as raw JSON,
    // which is why extra disappears from it.
    if (c.readable) EXPECT_FALSE(all.value("other").toObject().contains("extra")) << c.name;
    EXPECT_EQ(read_placement(file, "main")->width, 1000u) << c.name;
  }
}

TEST(WindowPlacement, UnwritableFolderFailsWithoutHarm) {
  QTemporaryDir dir;
  const QString blocker = dir.path() + "/config";
  {
    // Opening for writing creates an empty file called config, so the folder needed beneath that
    // path cannot be made.
    QFile f(blocker);  // a file where the folder should be
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const QString file = blocker + "/app.qox.desktop/.window-state.json";
  EXPECT_FALSE(write_placement(file, "main", WindowPlacement{900, 600}));
  EXPECT_FALSE(read_placement(file, "main"));
  // A folder in place of the file itself.
  QDir().mkpath(dir.path() + "/a/.window-state.json");
  // Here the parent folder exists but the target name is itself a folder, so the failure comes at
  // the file and not at creating the path. Both calls must report it through their return value.
  EXPECT_FALSE(write_placement(dir.path() + "/a/.window-state.json", "main", WindowPlacement{900, 600}));
  EXPECT_FALSE(read_placement(dir.path() + "/a/.window-state.json", "main"));
}

// A window manager may report the new size before or after the maximised state. When the size
// comes first, the full-screen rectangle arrives while the state is still WindowNoState and looks
// like an ordinary resize, so the later state change has to bring back the rectangle before it. In
// the case that was moved first, that is the moved rectangle and not the seeded one.
TEST(WindowPlacement, NormalRectangleSurvivesTheWindowManagersOrder) {
  const QRect normal(150, 120, 900, 600), maxed(0, 0, 1920, 1080), moved(200, 100, 900, 600);
  struct Step {
    bool resize;  // else a state change
    QRect rect;
    Qt::WindowStates states;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    QRect expect;
  } cases[] = {
      {"state before the resize", {{false, normal, Qt::WindowMaximized}, {true, maxed, Qt::WindowMaximized}}, normal},
      {"resize before the state", {{true, maxed, Qt::WindowNoState}, {false, maxed, Qt::WindowMaximized}}, normal},
      {"moved, then maximised late",
       {{true, moved, Qt::WindowNoState}, {true, maxed, Qt::WindowNoState}, {false, maxed, Qt::WindowMaximized}},
       moved},
      {"fullscreen late", {{true, maxed, Qt::WindowNoState}, {false, maxed, Qt::WindowFullScreen}}, normal},
      {"resized, then maximised with the state first",
       {{true, moved, Qt::WindowNoState}, {false, moved, Qt::WindowMaximized}, {true, maxed, Qt::WindowMaximized}},
       moved},
      {"restored and moved", {{false, maxed, Qt::WindowMaximized}, {true, maxed, Qt::WindowMaximized},
                              {false, normal, Qt::WindowNoState}, {true, moved, Qt::WindowNoState}}, moved},
  };
  for (const auto& c : cases) {
    qox::frame::NormalGeometry g;
    // The seed is the answer when no ordinary move or resize has been seen, as in the first two
    // cases.
    g.seed(normal);
    for (const Step& s : c.steps) {
      if (s.resize)
        g.geometry_changed(s.rect, s.states);
      else
        g.state_changed(s.states, s.rect, maxed);
    }
    EXPECT_EQ(g.normal(), c.expect) << c.name;
  }
}

// Unlike restored_geometry, which lets the bottom hang off, this pulls the whole rectangle in with
// the smallest move: 1050 high at y = 100 would end at 1150, so y becomes 1080 - 1050 = 30. A size
// is cut only when the chosen monitor is smaller, and a window spanning two present monitors is
// left alone.
TEST(WindowPlacement, MonitorsChangingUnderTheWindow) {
  // 1920x1080, 1280x1024 and 2560x1440 side by side (device pixels); the minimum size at 1.5x
  const QRect a(0, 0, 1920, 1080), b(1920, 0, 1280, 1024);
  const QSize min(1140, 720);
  const struct {
    const char* name;
    QList<QRect> monitors;
    QRect r, want;
  } cases[] = {
      {"on a monitor that stays", {a, b}, QRect(100, 100, 1650, 900), QRect(100, 100, 1650, 900)},
      {"its bottom past the monitor's", {a, b}, QRect(100, 100, 1650, 1050), QRect(100, 30, 1650, 1050)},
      {"across two monitors that stay", {a, b}, QRect(1000, 100, 1650, 900), QRect(1000, 100, 1650, 900)},
      {"its monitor gone, wholly off the rest: the nearest, cut to it", {a, b}, QRect(3500, 200, 1650, 1050),
       QRect(1920, 0, 1280, 1024)},
      {"mostly on the monitor gone: the one that shows most of it", {a, b}, QRect(3000, 100, 1200, 800),
       QRect(2000, 100, 1200, 800)},
      {"its right end past the last edge", {a, b}, QRect(1755, 200, 1650, 800), QRect(1920, 200, 1280, 800)},
      {"below the short monitor's end", {a, b}, QRect(1950, 400, 1200, 800), QRect(1950, 224, 1200, 800)},
      {"every monitor but one gone", {a}, QRect(3000, 300, 1200, 800), QRect(720, 280, 1200, 800)},
      {"nothing known: left alone", {}, QRect(3000, 300, 1200, 800), QRect(3000, 300, 1200, 800)},
  };
  // An empty monitor list returns the rectangle untouched, even though a primary monitor is passed
  // in.
  for (const auto& t : cases) EXPECT_EQ(fitted_to_monitors(t.r, t.monitors, a, min), t.want) << t.name;
}

TEST(WindowPlacement, QtCoordinatesAndDevicePixels) {
  // at 1.5x Qt keeps each monitor's corner in device pixels and scales around it
  const QList<Monitor> monitors = {{QRect(0, 0, 1280, 720), QRect(0, 16, 1280, 704), 1.5},
                                   {QRect(1920, 0, 853, 683), QRect(1920, 16, 853, 667), 1.5},
                                   {QRect(3200, 0, 1707, 960), QRect(3200, 16, 1707, 944), 1.5}};
  const struct {
    QRect qt, device;
  } cases[] = {
      {QRect(100, 100, 1100, 700), QRect(150, 150, 1650, 1050)},
      {QRect(3400, 133, 1100, 700), QRect(3500, 200, 1650, 1050)},
      {QRect(2000, 50, 600, 400), QRect(2040, 75, 900, 600)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_device(c.qt, monitors), c.device);
    EXPECT_EQ(from_device(c.device, monitors), c.qt);
  }
  // (853 x 667 at 1.5x comes from 1279.5 x 1000.5 or less)
  EXPECT_EQ(device_areas(monitors), (QList<QRect>{QRect(0, 24, 1920, 1056), QRect(1920, 24, 1279, 1000), QRect(3200, 24, 2560, 1416)}));
  // a rectangle fitted to a monitor's device pixels stays on them through Qt's rounding
  const QRect b_area(1920, 24, 1279, 1000), c_area(3200, 24, 2560, 1416);
  // Converting to Qt units and back rounds twice, which could push a flush edge past the monitor.
  // A width of 1279 is 852.67 in Qt units; rounded up to 853 it would return as 1279.5, but 852
  // returns as 1278 and fits.
  for (const auto& [fitted, area] : {std::pair{b_area, b_area}, {QRect(1921, 25, 1277, 999), b_area},
                                     {QRect(2000, 100, 1199, 924), b_area}, {QRect(3201, 24, 2559, 1416), c_area}}) {
    const QRect back = to_device(from_device(fitted, monitors), monitors);
    EXPECT_TRUE(area.contains(back)) << back.x() << "," << back.y() << " " << back.width() << "x" << back.height();
    // Staying inside may cost a little width, but no more than two device pixels.
    EXPECT_GE(back.width(), fitted.width() - 2);
  }
  // With no monitors there is no scale to apply, so the rectangle passes through unchanged.
  EXPECT_EQ(to_device(QRect(1, 2, 3, 4), {}), QRect(1, 2, 3, 4));
}
