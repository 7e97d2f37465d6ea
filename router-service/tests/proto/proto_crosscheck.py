"""Cross-check of the server's Protocol Buffers codec against Debian's
python3-protobuf, driven by proto_crosscheck_test.cpp.

  proto_crosscheck.py write OUTDIR
      writes messages built here, one file per message, named <Type>__<case>.bin
  proto_crosscheck.py reencode INDIR OUTDIR
      parses every <Type>__<case>.bin of INDIR as <Type>, drops unknown fields,
      serialises it again and writes it under the same name to OUTDIR

Cases whose name ends in "_map" carry map entries that this library writes
with default keys and values included; their bytes may differ legitimately.

The stubs (torvo_router_pb2, navigation_pb2) must be on PYTHONPATH.
"""

import math
import os
import random
import sys

import navigation_pb2 as nav
import torvo_router_pb2 as tr

TYPES = {}
for module in (tr, nav):
    for name, desc in module.DESCRIPTOR.message_types_by_name.items():
        TYPES[name] = getattr(module, name)
TYPES["Empty"] = __import__("google.protobuf.empty_pb2", fromlist=["Empty"]).Empty


def rnd_double(rng):
    choice = rng.random()
    if choice < 0.1:
        return 0.0
    if choice < 0.15:
        return rng.choice([math.inf, -math.inf, 5e-324, 1.7976931348623157e308])
    return rng.uniform(-1e6, 1e6)


def rnd_text(rng):
    alphabet = "abcXYZ 09-_ÄöüßéΩжあ🚗"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def rnd_int(rng, bits):
    choice = rng.random()
    if choice < 0.2:
        return 0
    if choice < 0.3:
        return -1
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return rng.randint(lo, hi)


def route_response(rng, points):
    r = tr.PlanRouteResponse()
    r.success = rng.random() < 0.7
    r.message = rnd_text(rng)
    r.precheck_failure = rng.choice([0, 1, 2])
    r.route_mode = rnd_int(rng, 32)
    for _ in range(points):
        r.route_polyline.add(latitude=rng.uniform(-90, 90), longitude=rng.uniform(-180, 180))
    r.total_distance_m = rnd_double(rng)
    r.total_time_s = rnd_double(rng)
    r.total_energy_wh = rnd_double(rng)
    r.arrival_soc_percent = rnd_double(rng)
    for _ in range(rng.randrange(0, 4)):
        r.legs.add(distance_m=rnd_double(rng), time_s=rnd_double(rng), energy_wh=rnd_double(rng),
                   departure_soc_percent=rnd_double(rng), arrival_soc_percent=rnd_double(rng),
                   start_label=rnd_text(rng), end_label=rnd_text(rng))
    for _ in range(rng.randrange(0, 3)):
        r.charge_stops.add(latitude=rnd_double(rng), longitude=rnd_double(rng),
                           station_label=rnd_text(rng), station_id=rnd_int(rng, 64),
                           arrival_soc_percent=rnd_double(rng), departure_soc_percent=rnd_double(rng),
                           charge_time_s=rnd_double(rng), charge_energy_kwh=rnd_double(rng),
                           is_user_requested=rng.random() < 0.5, distance_along_m=rnd_double(rng),
                           station_plug_power_kw=rnd_double(rng), station_plug_display=rnd_text(rng))
    for _ in range(rng.randrange(0, 5)):
        r.soc_profile.add(distance_m=rnd_double(rng), soc_percent=rnd_double(rng))
    r.osm_node_ids.extend(rnd_int(rng, 64) for _ in range(rng.randrange(0, 40)))
    r.warnings.extend(rnd_text(rng) for _ in range(rng.randrange(0, 3)))
    for _ in range(rng.randrange(0, 5)):
        r.elevation_profile.add(distance_m=rnd_double(rng), elevation_m=rnd_double(rng))
    return r


def waypoint(rng):
    return tr.PlanRouteWaypoint(latitude=rnd_double(rng), longitude=rnd_double(rng),
                                label=rnd_text(rng), type=rnd_int(rng, 32))


def cases():
    rng = random.Random(20261214)
    out = []

    req = tr.PlanRouteRequest()
    req.current_position.latitude = 52.52
    req.current_position.longitude = 13.405
    req.current_position.fix_time_unix_ms = 1765700000123
    req.current_position.horizontal_accuracy_m = 0.0  # present with the default
    req.destination.latitude = 47.3769
    req.destination.longitude = 8.5417
    req.destination.label = "Zürich HB ✓"
    req.destination.type = 1
    req.waypoints.add(latitude=50.1, longitude=8.6, label="", type=-5)
    req.waypoints.add()  # all defaults, still one element
    req.vehicle_config.battery_capacity_kwh = 77.0
    req.vehicle_config.vehicle_name = "ev"
    req.profile = -2
    req.toll_avoidance.avoid_tolls["CH"] = True
    req.initial_soc_percent = 81.5
    req.plan_max_speed_kmh = 120.0
    req.learned_energy_scale = 1.05
    req.learned_uphill_energy_factor = 0.9
    req.learned_downhill_energy_factor = 0.7
    out.append(("PlanRouteRequest", "full", req))
    out.append(("PlanRouteRequest", "empty", tr.PlanRouteRequest()))
    only_false = tr.PlanRouteRequest()
    only_false.toll_avoidance.avoid_tolls[""] = False
    out.append(("PlanRouteRequest", "toll_entry_defaults_map", only_false))
    empty_nested = tr.PlanRouteRequest()
    empty_nested.current_position.SetInParent()
    empty_nested.toll_avoidance.SetInParent()
    out.append(("PlanRouteRequest", "empty_nested", empty_nested))

    ev = tr.TorvoEvRouteRequest()
    ev.current_position.latitude = 48.1
    ev.current_position.fix_time_unix_ms = -7
    ev.waypoints.add(latitude=48.2, longitude=11.6, label="")
    ev.waypoints.add(latitude=48.3, longitude=11.7)
    ev.waypoints.add(latitude=48.4, longitude=11.8, label="Ziel")
    ev.vehicle_can_snapshot_unix_ms = 0
    out.append(("TorvoEvRouteRequest", "presence", ev))

    big = route_response(rng, 500)
    big.legs.add()  # a leg of defaults: key and length 0
    big.warnings.append("")
    big.route_polyline.add()
    big.osm_node_ids.extend([-1, -(1 << 63), (1 << 63) - 1, 0, 1, 127, 128])
    out.append(("PlanRouteResponse", "big", big))
    for i in range(25):
        out.append(("PlanRouteResponse", "random%d" % i, route_response(rng, rng.randrange(0, 20))))

    start = tr.StartNavigationRequest()
    start.initial_route.CopyFrom(route_response(rng, 30))
    out.append(("StartNavigationRequest", "route", start))
    out.append(("StartNavigationRequest", "empty", tr.StartNavigationRequest()))

    upd = tr.UpdateWaypointsRequest()
    upd.waypoints.extend([waypoint(rng) for _ in range(3)])
    upd.destination.CopyFrom(waypoint(rng))
    out.append(("UpdateWaypointsRequest", "some", upd))

    evr = tr.TorvoEvRouteResponse(success=True, message="ok", precheck_failure=2, total_distance_m=1234.5,
                                  route_mode=-1, route_cost=99.25, total_energy_wh=float("nan"))
    evr.osm_node_ids.extend([5, -5, 300000000000])
    out.append(("TorvoEvRouteResponse", "some", evr))

    nu = tr.NavigationUpdate(status=3, remaining_distance_m=10.5, remaining_time_s=2.0,
                             remaining_energy_wh=-3.5, current_soc_percent=55.0,
                             predicted_arrival_soc_percent=40.0, message="re-route")
    out.append(("NavigationUpdate", "some", nu))
    out.append(("StopNavigationRequest", "empty", tr.StopNavigationRequest()))

    gps = nav.GpsUpdate(speed_kmh=88.0, direction_degrees=271.5, altitude_meters=-12.0,
                        timestamp=1765700000000, satellite_count=-3, accuracy_meters=4.0,
                        distance_driven_km=1.5)
    gps.position.latitude = 52.0
    gps.position.longitude = 13.0
    out.append(("GpsUpdate", "some", gps))
    gps0 = nav.GpsUpdate()
    gps0.position.SetInParent()
    out.append(("GpsUpdate", "empty_position", gps0))

    tel = nav.VehicleTelemetryUpdate()
    for f in tel.DESCRIPTOR.fields:
        if f.name == "esp32_trip_meters":
            continue
        if f.type == f.TYPE_DOUBLE:
            setattr(tel, f.name, rnd_double(rng) or 1.0)
        elif f.type == f.TYPE_BOOL:
            setattr(tel, f.name, True)
        elif f.type == f.TYPE_UINT64:
            setattr(tel, f.name, (1 << 64) - 1 - f.number)
        elif f.type == f.TYPE_INT64:
            setattr(tel, f.name, -f.number)
        else:
            setattr(tel, f.name, -f.number)
    tel.esp32_trip_meters.add(is_set=True, distance_km=1.0, net_energy_kwh=0.5, charged_delta_kwh=0.1,
                              consumption_wh_per_km=150.0)
    tel.esp32_trip_meters.add()
    out.append(("VehicleTelemetryUpdate", "all_fields", tel))
    out.append(("StreamGpsRequest", "one_hz", nav.StreamGpsRequest(rate_hz=1.0)))
    out.append(("StreamVehicleTelemetryRequest", "one_hz", nav.StreamVehicleTelemetryRequest(rate_hz=1.0)))
    return out


def main():
    if sys.argv[1] == "write":
        outdir = sys.argv[2]
        for type_name, case, msg in cases():
            with open(os.path.join(outdir, "%s__%s.bin" % (type_name, case)), "wb") as f:
                f.write(msg.SerializeToString(deterministic=True))
    elif sys.argv[1] == "reencode":
        indir, outdir = sys.argv[2], sys.argv[3]
        for name in sorted(os.listdir(indir)):
            if not name.endswith(".bin"):
                continue
            msg = TYPES[name.split("__")[0]]()
            with open(os.path.join(indir, name), "rb") as f:
                msg.ParseFromString(f.read())
            msg.DiscardUnknownFields()
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(msg.SerializeToString(deterministic=True))
    else:
        sys.exit("usage: proto_crosscheck.py write OUTDIR | reencode INDIR OUTDIR")


if __name__ == "__main__":
    main()
