# shellcheck shell=bash
# The test AS's scenario for the gateway lab (gatewayLab.sh): the account
# alice@test with the one network net-1 "Lab" and the test gateway (vip
# 10.8.3.1, virtual net 10.8.3.0/24) in its switch. Each function prints
# JSON for tests/peers/testAs.py:
#
#   as_script PASSWORD CONNECTION...    the scenario, a connection an entry
#   as_listed DEVICE SWITCH [TIMELINE]  a first log-on: it asks for the lists
#   as_pushed DEVICE SWITCH [TIMELINE [ANSWERED]]
#                                       a later one (the profile names the
#                                       network): the AS pushes SWITCH, and
#                                       answers a request for it with
#                                       ANSWERED (SWITCH)
#   as_device [GW_ADDR]                 the device reply (the test gateway at
#                                       GW_ADDR:4500, 10.200.0.1)
#   as_gateways [SUBNETS]               the gateway list (the gateway routes
#                                       SUBNETS, 192.168.50.0/24)
#   as_switch GATEWAYS [SMARTNODES]     net-1's switch, algo_level 3
#
# TIMELINE is a JSON list of pushes with their "at" seconds.

AS_NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'

as_device()
{
    printf '{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"%s","port":4500,"tuntimeout":60}}' \
        "${1:-10.200.0.1}"
}

as_gateways()
{
    local subnets=${1:-'[{"net":"192.168.50.0","mask":"255.255.255.0"}]'}
    printf '[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":%s}]' \
        "$subnets"
}

as_switch() { printf '{"netid":"net-1","algo_level":3,"devices":[],"smartnodes":%s,"gateways":%s}' "${2:-[]}" "$1"; }

as_listed()
{
    printf '{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":{"body":%s}},"timeline":%s}' \
        "$1" "$AS_NETWORKS" "$2" "${3:-[]}"
}

as_pushed()
{
    printf '{"session":true,"session_from":3,"answers":{"1":{},"2":{},"3":{"body":%s,"pushes":[{"cmd":6,"body":%s}]},"5":{"body":%s},"6":{"body":%s}},"timeline":%s}' \
        "$1" "$2" "$AS_NETWORKS" "${4:-$2}" "${3:-[]}"
}

as_script()
{
    local pw=$1 IFS=,
    shift
    printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[%s]}' "$pw" "$*"
}
