# benchmark placeholder
