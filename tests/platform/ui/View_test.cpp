// The view tree: subviews and their layers, layout passes, point conversion and taps.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <tidecast/platform/ui/View.h>
#include "platform/ui/Window.h"

using platform::Point;
using platform::Rect;
using platform::ui::TapGestureRecognizer;
using platform::ui::View;

namespace {

// Counts its layoutSubviews calls, so the layout tests can see how many passes reached each view.
class CountingView : public View {
public:
    // The constructor is private, so these views are made only here. attachToLayer is given the
    // view only after a shared_ptr owns it.
    static std::shared_ptr<CountingView> create(const Rect& frame) {
        std::shared_ptr<CountingView> v(new CountingView(frame));
        attachToLayer(v);
        return v;
    }
    // Runs the base layout first, then counts the pass.
    void layoutSubviews() override {
        View::layoutSubviews();
        ++layouts;
    }
    int layouts = 0;

private:
    explicit CountingView(const Rect& frame) : View(frame, nullptr) {}
};

}  // namespace

TEST(ViewTreeTest, SubviewsMoveWithTheirLayersAndCyclesAreRefused) {
    auto a = View::create({0, 0, 100, 100});
    auto b = View::create({0, 0, 100, 100});
    auto child = View::create({1, 2, 3, 4});
    a->addSubview(child);
    EXPECT_EQ(child->superview(), a);
    EXPECT_EQ(child->layer()->superlayer(), a->layer());

    b->addSubview(child);  // moves
    // Adding to b took child out of a, and its layer out of a's layer, so a view has at most one
    // superview.
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_TRUE(a->layer()->sublayers().empty());
    ASSERT_EQ(b->subviews().size(), 1u);
    EXPECT_EQ(child->layer()->superlayer(), b->layer());

    child->addSubview(b);  // b is child's ancestor
    child->addSubview(child);
    // Both adds above were refused, one adding an ancestor and one adding child to itself, and
    // nothing changed: child has no subviews and b stays at the top.
    EXPECT_TRUE(child->subviews().empty());
    EXPECT_EQ(b->superview(), nullptr);

    child->removeFromSuperview();
    EXPECT_EQ(child->superview(), nullptr);
    EXPECT_EQ(child->layer()->superlayer(), nullptr);
    EXPECT_TRUE(b->layer()->sublayers().empty());
}

TEST(ViewLayoutTest, OneLayoutPerNewSizeAndSubviewsInTheSamePass) {
    auto root = CountingView::create({0, 0, 100, 100});
    auto child = CountingView::create({0, 0, 10, 10});
    root->addSubview(child);
    root->layoutIfNeeded();  // a new view starts marked
    // One layoutIfNeeded on the root also lays out the marked child in the same pass.
    EXPECT_EQ(root->layouts, 1);
    EXPECT_EQ(child->layouts, 1);
    root->layoutIfNeeded();
    EXPECT_EQ(root->layouts, 1);

    root->setFrame({5, 5, 100, 100});  // moved, same size
    root->layoutIfNeeded();
    // Moving without resizing does not mark the view, so no layout runs.
    EXPECT_EQ(root->layouts, 1);

    root->setFrame({5, 5, 120, 100});
    child->setBounds({0, 0, 20, 10});
    // A new size marks the view. The child's new bounds also change its frame width to 20.
    EXPECT_TRUE(root->needsLayout());
    root->layoutIfNeeded();
    // Each view is laid out once in the single pass.
    EXPECT_EQ(root->layouts, 2);
    EXPECT_EQ(child->layouts, 2);
    EXPECT_EQ(child->frame().width, 20);

    root->setNeedsLayout();
    root->layoutIfNeeded();
    root->layoutIfNeeded();
    // Marking and then calling twice gives one layout, because the first call clears the mark.
    EXPECT_EQ(root->layouts, 3);
}

TEST(ViewGeometryTest, PointsConvertThroughFramesAndBoundsOrigins) {
    auto root = View::create({0, 0, 200, 200});
    auto a = View::create({10, 20, 100, 100});
    auto b = View::create({5, 5, 50, 50});
    root->addSubview(a);
    a->addSubview(b);
    a->setBounds({-3, 0, 100, 100});  // a scrolled: its content shifted right by 3

    // b's frame origin (5, 5) is in a's bounds, whose x origin is -3, so b starts 5 + 3 = 8 right
    // of a's frame at x 10. (1, 1) thus becomes x 10 + 3 + 5 + 1 = 19 and y 20 + 5 + 1 = 26 in
    // root coordinates. Converting (19, 26) from root back into b gives (1, 1).
    EXPECT_EQ(b->convertPoint({1, 1}, nullptr), (Point{10 + 3 + 5 + 1, 20 + 5 + 1}));
    EXPECT_EQ(b->convertPoint({1, 1}, a.get()), (Point{6, 6}));
    EXPECT_EQ(root->convertPoint({19, 26}, b.get()), (Point{1, 1}));
    auto stranger = View::create({0, 0, 10, 10});
    // For a view outside b's tree, the point comes back unchanged.
    EXPECT_EQ(b->convertPoint({1, 1}, stranger.get()), (Point{1, 1}));
}

TEST(ViewWindowTest, AViewIsShownOnlyInAVisibleWindowWithNothingHiddenAbove) {
    auto window = platform::ui::Window::create({0, 0, 100, 100});
    auto parent = View::create({0, 0, 50, 50});
    auto view = View::create({0, 0, 10, 10});
    parent->addSubview(view);
    EXPECT_FALSE(view->isShownOnScreen());  // in no window
    window->addSubview(parent);
    EXPECT_TRUE(window->isHidden());
    EXPECT_FALSE(view->isShownOnScreen());  // a new window is hidden
    window->makeKeyAndVisible();
    EXPECT_TRUE(window->isShownOnScreen());
    EXPECT_TRUE(view->isShownOnScreen());

    auto plain = View::create({0, 0, 100, 100});
    struct Case {
        const char* what;
        std::function<void()> hide, show;
    };
    const Case cases[] = {
        {"the view hidden", [&] { view->setHidden(true); }, [&] { view->setHidden(false); }},
        {"its parent hidden", [&] { parent->setHidden(true); }, [&] { parent->setHidden(false); }},
        {"the window hidden", [&] { window->setHidden(true); }, [&] { window->makeKeyAndVisible(); }},
        {"the parent taken out of the window", [&] { parent->removeFromSuperview(); },
         [&] { window->addSubview(parent); }},
        {"the view moved to a plain view", [&] { plain->addSubview(view); }, [&] { parent->addSubview(view); }},
    };
    // Each case hides the view one way, checks it is not shown, then undoes the change and checks
    // it is shown again. Every case therefore starts from the shown state the one before left.
    for (const auto& c : cases) {
        c.hide();
        EXPECT_FALSE(view->isShownOnScreen()) << c.what;
        c.show();
        EXPECT_TRUE(view->isShownOnScreen()) << "after " << c.what;
    }
}

TEST(ViewTapTest, TheDeepestReachableViewDecidesWhichRecognizerFires) {
    // root 200 x 200
    //   a (10, 10, 100, 100)  recognizer "a"
    //     b (20, 20, 30, 30)  no recognizer
    //     off (60, 60, 30, 30) user interaction off, recognizer "off"
    //   hidden (120, 0, 80, 80) recognizer "hidden"
    //   c (120, 120, 60, 60) disabled recognizer "c-disabled", then enabled "c"
    auto root = View::create({0, 0, 200, 200});
    auto a = View::create({10, 10, 100, 100});
    auto b = View::create({20, 20, 30, 30});
    auto off = View::create({60, 60, 30, 30});
    auto hidden = View::create({120, 0, 80, 80});
    auto c = View::create({120, 120, 60, 60});
    root->addSubview(a);
    a->addSubview(b);
    a->addSubview(off);
    root->addSubview(hidden);
    root->addSubview(c);
    off->setUserInteractionEnabled(false);
    hidden->setHidden(true);

    std::string fired;
    Point location;
    // name is captured by value, the rest by reference. Each recognizer records its name and the
    // tap location in its own view's coordinates.
    auto recognizer = [&](const char* name) {
        return TapGestureRecognizer::create([&fired, &location, name](TapGestureRecognizer& r) {
            fired = name;
            location = r.locationInView(r.view().get());
        });
    };
    a->addGestureRecognizer(recognizer("a"));
    off->addGestureRecognizer(recognizer("off"));
    hidden->addGestureRecognizer(recognizer("hidden"));
    auto disabled = recognizer("c-disabled");
    disabled->setEnabled(false);
    c->addGestureRecognizer(disabled);
    c->addGestureRecognizer(recognizer("c"));
    // Adding a disabled recognizer still attaches it to the view.
    EXPECT_EQ(disabled->view(), c);

    struct Case {
        Point point;
        const char* fired;
        Point location;
    };
    // Worked case: (35, 35) is (25, 25) in a and (5, 5) in b. b has no recognizer, so the tap goes
    // up to a, which reports (25, 25). For (130, 130), c's local point is (10, 10).
    const Case cases[] = {
        {{35, 35}, "a", {25, 25}},    // inside b, which has no recognizer: a's fires
        {{75, 75}, "a", {65, 65}},    // inside "off": taps pass through to a
        {{130, 10}, "", {}},          // the hidden view is not hit; the root has no recognizer
        {{130, 130}, "c", {10, 10}},  // the disabled recognizer is skipped
        {{5, 5}, "", {}},
        {{250, 5}, "", {}},           // outside the root
    };
    for (const auto& k : cases) {
        fired.clear();
        location = {};
        // tap returns whether any recognizer fired.
        const bool any = root->tap(k.point);
        EXPECT_EQ(fired, k.fired) << k.point.x << "," << k.point.y;
        EXPECT_EQ(any, !std::string(k.fired).empty());
        EXPECT_EQ(location, k.location) << k.point.x << "," << k.point.y;
    }

    // A tap given to a subview is in that view's coordinates.
    fired.clear();
    EXPECT_TRUE(b->tap({1, 1}));
    EXPECT_EQ(fired, "a");
    // b's (1, 1) is a's (20 + 1, 20 + 1), since b sits at (20, 20) in a.
    EXPECT_EQ(location, (Point{21, 21}));

    // With interaction off the whole subtree is out of reach.
    a->setUserInteractionEnabled(false);
    fired.clear();
    EXPECT_FALSE(root->tap({35, 35}));
    EXPECT_EQ(fired, "");
}
