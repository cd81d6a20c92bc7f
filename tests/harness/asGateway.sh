# shellcheck shell=bash
# The test AS and the test gateway beside a client namespace, for scenarios
# where the daemon builds a real tunnel. Source after netns.sh and h_init:
#
#   h_as_gateway CLIENT [PASSWORD]
#
#   CLIENT 10.200.0.9 -- asgw 10.200.0.1 [dnsmasq :53 (as.ostrel.example),
#                                          test AS :8100, test gateway :4500,
#                                          gwt0 10.8.3.1/24]
#
# The account "alice@test" (PASSWORD, default "secret-pw") has two networks:
# net-1 "Lab" (a directory network, suffix corp.example; the log-on's switch:
# the gateway and the device BOB-PC) and
# net-2 "Office" (the next switch: the gateway). A later connection (a
# restart that logs on by itself, after that switch) gets net-2's switch
# pushed, and 1.5 s later the network list. Sets
# H_AS_PASSWORD, H_AS_TRANSCRIPT, H_GW_TRANSCRIPT; the peers end with the
# namespace (h_cleanup).

# shellcheck source=gatewayLab.sh
source "$(dirname "${BASH_SOURCE[0]}")/gatewayLab.sh"
# shellcheck source=asScript.sh
source "$(dirname "${BASH_SOURCE[0]}")/asScript.sh"

h_as_gateway()
{
    local client=$1 pw=${2:-secret-pw}
    # shellcheck disable=SC2034 # read by the scenario that sourced this
    H_AS_PASSWORD=$pw
    # shellcheck disable=SC2034 # read by the scenario that sourced this
    H_AS_TRANSCRIPT=$H_WORK/as.jsonl
    # shellcheck disable=SC2034 # read by the scenario that sourced this
    H_GW_TRANSCRIPT=$H_WORK/gw.jsonl
    h_netns asgw
    lab_link "$client" asgw
    local gw='{"id":"gw-1","name":"gw","domain":"gw.lab","vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"subnet":[{"net":"192.168.50.0","mask":"255.255.255.0"}]}'
    local dev='{"id":"bob-id","name":"BOB-PC","domain":"bob-pc","vip":"10.8.3.5","feature":0,"owner":"bob","uid":"u2","deviceClass":1,"ver":"1"}'
    local device
    device=$(as_device)
    local nets='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":true,"ad_suffix":"corp.example"},{"userid":"u1","id":"net-2","name":"Office","owner":"alice","ad":false,"ad_suffix":""}]}'
    local sw1="{\"netid\":\"net-1\",\"algo_level\":2,\"devices\":[$dev],\"smartnodes\":[],\"gateways\":[$gw]}"
    local sw2="{\"netid\":\"net-2\",\"algo_level\":2,\"devices\":[],\"smartnodes\":[],\"gateways\":[$gw]}"
    printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":[{"body":%s},{"body":%s}]}},{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s,"pushes":[{"cmd":6,"body":%s},{"cmd":5,"body":%s,"delay":1.5}]},"5":{"body":%s},"6":{"body":%s}}}]}' \
        "$pw" "$device" "$nets" "$sw1" "$sw2" "$device" "$sw2" "$nets" "$nets" "$sw2" >"$H_WORK/as.json"
    lab_peers asgw "$pw"
}
