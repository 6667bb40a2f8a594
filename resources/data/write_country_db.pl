#!/usr/bin/perl
# Writes a small country database in the MaxMind DB format for tests and
# local runs. It places only documentation networks (RFC 5737 and RFC 3849),
# so no real address is ever answered from it.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 <output.mmdb>\n";

my %types = (
    country      => 'map',
    iso_code     => 'utf8_string',
    names        => 'map',
    en           => 'utf8_string',
    'zh-CN'      => 'utf8_string',
    subdivisions => [ 'array', 'map' ],
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => 'GeoLite2-Country',
    languages             => [ 'en', 'zh-CN' ],
    description           => { en => 'Test fixture: documentation networks only' },
    map_key_type_callback => sub { $types{ $_[0] } },
    # Without this the writer silently drops the documentation networks.
    remove_reserved_networks => 0,
);

my @networks = (
    [ '192.0.2.0/24', 'JP', 'Japan', "\x{65e5}\x{672c}", 'Tokyo' ],
    [ '198.51.100.0/24', 'US', 'United States', "\x{7f8e}\x{56fd}", undef ],
    [ '203.0.113.0/24', 'KR', 'South Korea', "\x{97e9}\x{56fd}", undef ],
    [ '2001:db8::/32', 'DE', 'Germany', "\x{5fb7}\x{56fd}", 'Berlin' ],
    # A blocked country for the login's country check, inside the block above.
    [ '2001:db8:bad::/48', 'RU', 'Russia', "\x{4fc4}\x{7f57}\x{65af}", undef ],
);
for my $n (@networks) {
    my ( $net, $iso, $en, $zh, $sub ) = @$n;
    my %record = ( country => { iso_code => $iso, names => { en => $en, 'zh-CN' => $zh } } );
    $record{subdivisions} = [ { names => { en => $sub } } ] if defined $sub;
    $tree->insert_network( $net, \%record );
}

my $tmp = "$out.tmp$$";
open my $fh, '>:raw', $tmp or die "cannot write $tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot close $tmp: $!\n";
rename $tmp, $out or die "cannot rename $tmp: $!\n";
