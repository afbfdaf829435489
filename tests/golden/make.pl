#!/usr/bin/perl
# Test input for the golden cases, made by small generators so that no case stores a
# big or binary file. Every generator is deterministic: a case's input is the same on
# every machine and every run.
#
#   make.pl sample N SEED   N bytes in runs of a few values, that zlib shrinks well
#   make.pl noise N SEED    N bytes that zlib can only store
#   make.pl archive OUT     an archive written field by field from the lines on
#                           standard input, independent of the programs' own code:
#       file NAME KIND PATH         an entry whose payload is PATH's level-9 zlib stream
#       stored NAME KIND PATH       an entry whose payload is PATH's bytes as they are
#       raw NAME KIND OFFSET SIZE PACKED [PATH]
#                                   an entry with the fields as given, and PATH's bytes
#                                   (if named) appended to the data area
#       count N                     the header's entry count, whatever the entries
#       tail PATH                   PATH's bytes appended after the data area
#     NAME may use \xNN for any byte; "-" is the empty name.
use strict;
use warnings;
use Compress::Zlib;

binmode STDOUT;

sub lcg {
  my ($seed) = @_;
  my $x = ($seed * 2654435761 + 1) & 0xFFFFFFFF;
  return sub { $x = ($x * 1103515245 + 12345) & 0xFFFFFFFF; return $x; };
}

sub sample {
  my ($n, $seed) = @_;
  my $next = lcg($seed);
  my $s = '';
  for my $i (0 .. $n - 1) {
    $s .= chr(ord(substr('ABCDEFGH', ($next->() >> 16) % 8, 1)) + int($i / 64) % 3);
  }
  return $s;
}

sub noise {
  my ($n, $seed) = @_;
  my $next = lcg($seed + 7919);
  my $s = '';
  $s .= chr(($next->() >> 16) & 0xFF) for 1 .. $n;
  return $s;
}

sub slurp {
  my ($path) = @_;
  open(my $f, '<:raw', $path) or die "make.pl: $path: $!\n";
  local $/;
  my $s = <$f>;
  return defined $s ? $s : '';
}

sub name_field {
  my ($name) = @_;
  $name = '' if $name eq '-';
  $name =~ s/\\x([0-9A-Fa-f]{2})/chr(hex $1)/ge;
  $name = substr($name, 0, 240);
  return $name . ("\0" x (240 - length $name));
}

sub deflate9 {
  my ($bytes) = @_;
  my ($d) = deflateInit(-Level => 9);
  my ($out) = $d->deflate($bytes);
  my ($end) = $d->flush();
  return $out . $end;
}

my $what = shift @ARGV // '';
if ($what eq 'sample') {
  print sample(@ARGV);
} elsif ($what eq 'noise') {
  print noise(@ARGV);
} elsif ($what eq 'archive') {
  my $out = shift @ARGV or die "make.pl archive OUT\n";
  my ($dir, $data, $tail, $count) = ('', '', '', undef);
  my $entries = 0;
  while (my $line = <STDIN>) {
    chomp $line;
    next if $line =~ /^\s*(#|$)/;
    my @f = split ' ', $line;
    my $op = shift @f;
    if ($op eq 'file' || $op eq 'stored') {
      my ($name, $kind, $path) = @f;
      my $content = slurp($path);
      my $payload = $op eq 'file' ? deflate9($content) : $content;
      $dir .= pack('V4', $kind, length $data, length $content, length $payload) . name_field($name);
      $data .= $payload;
      ++$entries;
    } elsif ($op eq 'raw') {
      my ($name, $kind, $offset, $size, $packed, $path) = @f;
      $dir .= pack('V4', map { $_ & 0xFFFFFFFF } $kind, $offset, $size, $packed) . name_field($name);
      $data .= slurp($path) if defined $path;
      ++$entries;
    } elsif ($op eq 'count') {
      $count = $f[0];
    } elsif ($op eq 'tail') {
      $tail .= slurp($f[0]);
    } else {
      die "make.pl: unknown line: $line\n";
    }
  }
  open(my $f, '>:raw', $out) or die "make.pl: $out: $!\n";
  print $f "TAVRINMAS10\0\0\0\0\0", pack('V2', $count // $entries, length $data), $dir, $data, $tail;
  close $f or die "make.pl: $out: $!\n";
} else {
  die "usage: make.pl sample|noise N SEED, or make.pl archive OUT < lines\n";
}
