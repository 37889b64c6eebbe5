/*
 * Keeps a grid's planes in a singly linked list that the grid owns: planes join at the tail,
 * lookup and deletion by name take the first match, and the destructor frees what is left. New
 * planes take their lattice from num_x and num_y, and setGridSize carries a change of lattice
 * through the list. retirePlane and addPlaneLike work as a pair, passing one sample block from a
 * deleted plane to the next one made.
 */
#include "BCGrid.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

const char* const kEmptyPlaneName = "Empty-HeightPlane";

BCGrid::BCGrid() = default;

BCGrid::BCGrid(int16_t nx, int16_t ny, double minx, double maxx, double miny, double maxy, int flag_value)
    : num_x(nx), num_y(ny), min_x(minx), max_x(maxx), min_y(miny), max_y(maxy), flag(flag_value)
{
}

BCGrid::~BCGrid()
{
    BCPlane* plane = planes;
    while (plane != nullptr) {
        BCPlane* following = plane->next;
        delete plane;
        plane = following;
    }
}

// Takes ownership of the plane. Clearing next matters for a plane relinked from the middle of the
// list, which would otherwise drag its old followers along.
BCPlane* BCGrid::appendPlane(BCPlane* plane)
{
    plane->grid = this;
    plane->next = nullptr;
    if (planes == nullptr) {
        planes = plane;
    } else {
        BCPlane* tail = planes;
        while (tail->next != nullptr) tail = tail->next;
        tail->next = plane;
    }
    return plane;
}

BCPlane* BCGrid::addNewPlane(const std::string& name, const std::string& units, int timed)
{
    if (timed) return appendPlane(new CTimedPlane(name, units, num_x, num_y));
    return appendPlane(new CPlane(name, units, num_x, num_y));
}

BCPlane* BCGrid::addPlaneCopy(const BCPlane* plane)
{
    if (plane == nullptr) return nullptr;
    // is_timed decides the cast, so it must agree with the plane's real class.
    if (plane->is_timed) return appendPlane(new CTimedPlane(static_cast<const CTimedPlane&>(*plane)));
    return appendPlane(new CPlane(static_cast<const CPlane&>(*plane)));
}

BCPlane* BCGrid::addPlaneLike(const BCPlane* plane)
{
    if (plane == nullptr) return nullptr;
    if (plane->num_x != num_x || plane->num_y != num_y || plane->sec.stored() || plane->usec.stored())
        return addPlaneCopy(plane);
    BCPlane* made = addNewPlane(plane->name(), plane->units(), plane->is_timed);
    if (made == nullptr) return nullptr;
    // adoptValues refuses a block whose padded size differs. The block is then freed, and the new
    // plane keeps the values it was constructed with.
    if (spare_values_ && !made->adoptValues(std::move(spare_values_))) spare_values_.release();
    made->copyStateFrom(*plane);
    return made;
}

void BCGrid::retirePlane(const std::string& name)
{
    BCPlane* plane = getPlaneByName(name);
    if (plane == nullptr) return;
    // The samples must be taken out before the delete. deletePlane then finds the same plane, as
    // both searches stop at the first match.
    spare_values_ = plane->releaseValues();
    deletePlane(name);
}

bool BCGrid::isPlainLatticePlane(const BCPlane* plane) const
{
    return plane != nullptr && !plane->is_timed && plane->num_x == num_x && plane->num_y == num_y;
}

void BCGrid::recyclePlaneAsCopy(BCPlane* plane, const BCPlane* source)
{
    // link points at the pointer that leads to the plane, so unlinking the head needs no case of
    // its own.
    BCPlane** link = &planes;
    while (*link != nullptr && *link != plane) link = &(*link)->next;
    if (*link == nullptr) return;  // not in this grid's list
    *link = plane->next;
    appendPlane(plane);
    // Leaves the plane's name alone, which is why no rename is needed afterwards.
    plane->copyStateFrom(*source);
}

BCPlane* BCGrid::getPlaneByName(const std::string& name) const
{
    for (BCPlane* plane = planes; plane != nullptr; plane = plane->next)
        if (plane->name() == name) return plane;
    return nullptr;
}

void BCGrid::deletePlane(const std::string& name)
{
    BCPlane* previous = nullptr;
    for (BCPlane* plane = planes; plane != nullptr; previous = plane, plane = plane->next) {
        if (plane->name() != name) continue;
        if (previous == nullptr)
            planes = plane->next;
        else
            previous->next = plane->next;
        delete plane;
        return;
    }
}

std::string BCGrid::findUniquePlaneName(const std::string& name) const
{
    // With "A" and "A2" present, a request for "A" gives "A3"; a name not yet in use comes back
    // unchanged.
    if (getPlaneByName(name) == nullptr) return name;
    // One walk of the plane list, then a lookup per candidate: a file of many
    // like-named channels would otherwise walk the list once per counter.
    std::unordered_set<std::string> taken;
    // Each candidate starts with the requested name, so planes with another beginning cannot
    // collide and are left out.
    for (const BCPlane* plane = planes; plane != nullptr; plane = plane->next)
        if (plane->name().compare(0, name.size(), name) == 0) taken.insert(plane->name());
    for (int counter = 2;; ++counter) {
        std::string candidate = name + std::to_string(counter);
        if (taken.count(candidate) == 0) return candidate;
    }
}

std::size_t BCGrid::blankCount() const
{
    return static_cast<std::size_t>(std::count(blank_mask.begin(), blank_mask.end(), 1));
}

int BCGrid::setGridSize(int nx, int ny)
{
    // The mask is indexed by the old row length, so its bytes would mark the wrong samples on a
    // new lattice.
    if (nx != num_x || ny != num_y) blank_mask.clear();
    num_x = static_cast<int16_t>(nx);
    num_y = static_cast<int16_t>(ny);
    // Stops at the first plane that fails. The grid's own counts are already the new ones by then,
    // which loopBounds allows for by taking the smaller of both.
    for (BCPlane* plane = planes; plane != nullptr; plane = plane->next)
        if (plane->setGridSize(nx, ny) != 0) return -1;
    return 0;
}

double BCGrid::samplesPerUnitX()
{
    // n node centres span n - 1 intervals: 3 samples over -1..1 give 2 / 2 = 1 sample per unit.
    if (factors_stale) x_factor = (num_x - 1) / (max_x - min_x);
    return x_factor;
}

double BCGrid::samplesPerUnitY()
{
    if (factors_stale) y_factor = (num_y - 1) / (max_y - min_y);
    return y_factor;
}

std::string baseName(const std::string& path)
{
    std::size_t cut = path.rfind('/');
    if (cut == std::string::npos) cut = path.rfind('\\');
    if (cut == std::string::npos || cut + 1 == path.size()) return path;
    return path.substr(cut + 1);
}

readerkit::Messages& messagesOf(BCPlane& plane)
{
    static readerkit::Messages printing;  // says only: it never keeps a reason
    return plane.grid != nullptr ? plane.grid->messages() : printing;
}
